#!/usr/bin/env bash
# The C++ test built by clang: the same kernel sets as with GCC (clang
# compiles the AVX-512 and AVX2 regions through target attributes,
# kernels/each_width.inc), each checked bit for bit against the literal
# loops, and no fused multiply-add in what clang makes. Installs clang and
# its OpenMP runtime with apt when they are missing and apt can; without
# either it says so and checks nothing (exit status 0).
# shellcheck source=tools/common.sh
source "$(dirname "$0")/common.sh" || exit 1
if ! command -v clang++ >/dev/null 2>&1 || ! echo '#include <omp.h>' | clang++ -fopenmp -x c++ -fsyntax-only - 2>/dev/null; then
  if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    echo "clang: installing clang and libomp-dev with apt"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null && apt-get install -y -qq --no-install-recommends clang libomp-dev >/dev/null
  fi
fi
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang: clang++ is not available here; nothing checked"
  exit 0
fi
if ! echo '#include <omp.h>' | clang++ -fopenmp -x c++ -fsyntax-only - 2>/dev/null; then
  echo "clang: clang++ has no OpenMP runtime here (libomp-dev); nothing checked"
  exit 0
fi
make_work_dir
# The package's flags, with clang++ in place of R's compiler.
flags=$(bash "$root/tests/cpp/flags.sh" "$root")
read -r -a words <<<"$flags"
words[0]=clang++
echo "clang: compiling tests/cpp/test_simd.cpp with $(clang++ --version | head -n 1)"
"${words[@]}" -o "$work/test_simd" "$root/tests/cpp/test_simd.cpp" >"$work/build.log" 2>&1 || {
  cat "$work/build.log"
  echo "clang: the C++ test does not build with clang"
  exit 1
}
"$work/test_simd" | tail -n 2
status=${PIPESTATUS[0]}
[ "$status" = 0 ] || { echo "clang: the C++ test failed"; exit 1; }
objdump -d --no-show-raw-insn "$work/test_simd" >"$work/test.asm"
fused=$(grep -ciE '[[:space:]]v?fn?m(add|sub)[a-z0-9]*[[:space:]]' "$work/test.asm" || true)
[ "$fused" -eq 0 ] || { echo "clang: $fused fused multiply-add instructions in the clang build"; exit 1; }
echo "clang: no fused multiply-add; $(grep -cE '%zmm|%ymm' "$work/test.asm" || true) instructions on 256- or 512-bit registers"
