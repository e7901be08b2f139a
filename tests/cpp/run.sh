#!/usr/bin/env bash
# The C++ step of the test suite: builds tests/cpp/test_simd.cpp with the
# package's compiler and flags and runs it (every kernel set the processor
# supports against the literal loops), then checks that the package's
# built shared library contains no fused multiply-add instruction and has
# kernels for the widest vector registers the processor has.
# Usage: run.sh SOURCE_TREE BUILT_LIBRARY (tavik.so). The last line reads
# "N passed, N failed"; the exit status is 1 on any failure.
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/common.sh
source "$here/../../tools/common.sh" || exit 1
tree=$1
library=$2
make_work_dir

passed=0
failed=0
echo "cpp: compiling tests/cpp/test_simd.cpp with the package's flags"
compile_start=$SECONDS
# shellcheck disable=SC2046
if $(bash "$here/flags.sh" "$tree") -o "$work/test_simd" "$tree/tests/cpp/test_simd.cpp" >"$work/build.log" 2>&1; then
  echo "cpp: compiled in $((SECONDS - compile_start)) s; running every kernel set against the literal loops" \
    "(about a minute on two cores, more when they are busy or the processor has more sets)"
  set +e
  "$work/test_simd" 2>&1 | tee "$work/test.log"
  run_status=${PIPESTATUS[0]}
  set -e
  if [ "$run_status" = 0 ]; then status=0; else status=1; fi
  counts=$(tail -n 1 "$work/test.log")
  if [[ $counts =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
    passed=$((passed + BASH_REMATCH[1]))
    failed=$((failed + BASH_REMATCH[2]))
  else
    failed=$((failed + 1))
  fi
  [ "$status" = 0 ] || [ "$failed" -gt 0 ] || failed=1
else
  cat "$work/build.log"
  echo "FAIL the C++ test does not build"
  failed=$((failed + 1))
fi

# Fused multiply-add (FMA3 and FMA4 forms: vfmadd*, vfmsub*, vfnmadd*,
# vfnmsub*, vfmaddsub*, vfmsubadd*) rounds once where the literal order
# rounds twice; none may appear anywhere in the library.
if ! command -v objdump >/dev/null 2>&1; then
  echo "FAIL objdump is missing: cannot check $library for fused multiply-add"
  failed=$((failed + 1))
elif [ ! -f "$library" ]; then
  echo "FAIL no built library at $library"
  failed=$((failed + 1))
else
  objdump -d --no-show-raw-insn "$library" >"$work/library.asm"
  fused=$(grep -ciE '[[:space:]]v?fn?m(add|sub)[a-z0-9]*[[:space:]]' "$work/library.asm" || true)
  vector=$(grep -cE '%zmm|%ymm' "$work/library.asm" || true)
  if [ "$fused" -eq 0 ]; then
    echo "no fused multiply-add in $(basename "$library") ($vector instructions on 256- or 512-bit registers)"
    passed=$((passed + 1))
  else
    echo "FAIL $(basename "$library") contains $fused fused multiply-add instructions:"
    grep -iE '[[:space:]]v?fn?m(add|sub)[a-z0-9]*[[:space:]]' "$work/library.asm" | head -n 5
    failed=$((failed + 1))
  fi
  # The widest vector registers the processor has must appear in the
  # library: a build that left out the kernels for them (a compiler
  # without the target pragmas, say) passes every other test at a
  # fraction of the speed.
  cpu_flags=$(grep -m 1 '^flags' /proc/cpuinfo 2>/dev/null || true)
  wanted=""
  if [[ " $cpu_flags " == *" avx512f "* ]]; then
    wanted="%zmm"
  elif [[ " $cpu_flags " == *" avx2 "* ]]; then
    wanted="%ymm"
  fi
  if [ -n "$wanted" ]; then
    if grep -q "$wanted" "$work/library.asm"; then
      echo "the library has kernels for the processor's widest registers ($wanted)"
      passed=$((passed + 1))
    else
      echo "FAIL the processor has $wanted registers, but $(basename "$library") has no instruction on them:" \
        "the build left out its kernels"
      failed=$((failed + 1))
    fi
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
