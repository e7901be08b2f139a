#!/usr/bin/env bash
# Builds tavik with AddressSanitizer and UndefinedBehaviorSanitizer into a
# temporary library and runs the whole test suite against that build. Any
# sanitizer report ends the R process and fails the run. The last line reads
# "N passed, N failed, N skipped", as for tools/run-tests.sh.
#
# R itself is not built with the sanitizers, so the ASan runtime is preloaded
# into every R process of the run (LD_PRELOAD). Leak detection is off: it
# would report R's own allocations, which R never frees before it exits.
# Leaks of the native code are looked for by tools/valgrind.sh and by the
# tests that repeat failing calls.
# shellcheck source=tools/common.sh
source "$(dirname "$0")/common.sh" || exit 1
install_deps
make_work_dir

# Compiler and linker flags for the package's shared library, through R's
# personal Makevars (read after R's own settings; the tests' build with test
# hooks takes them over too). Every undefined-behaviour finding is fatal.
# float-cast-overflow (a double out of the range of the integer it is
# converted to) is not part of "undefined" in GCC and is asked for on its own.
sanitizers=address,undefined,float-cast-overflow
cat >"$work/Makevars" <<EOF
CXX17FLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=$sanitizers -fno-sanitize-recover=all
CXXFLAGS = -g -O1 -fno-omit-frame-pointer -fsanitize=$sanitizers -fno-sanitize-recover=all
LDFLAGS += -fsanitize=$sanitizers
EOF
export R_MAKEVARS_USER="$work/Makevars"

# The installation's load test would run in an R without the ASan runtime.
build_tavik --no-test-load || { echo "0 passed, 1 failed"; exit 1; }
grep -q -- "-fsanitize=$sanitizers" "$work/install.log" || {
  cat "$work/install.log"; echo "the sanitizer flags did not reach the compiler" >&2
  echo "0 passed, 1 failed"; exit 1; }

asan_runtime=$(gcc -print-file-name=libasan.so)
ubsan_runtime=$(gcc -print-file-name=libubsan.so)
[ -f "$asan_runtime" ] || { echo "no ASan runtime at $asan_runtime" >&2; echo "0 passed, 1 failed"; exit 1; }

# ASan's operator new ends the process when an allocation fails instead of
# throwing std::bad_alloc; tools/sanitize-new.cpp, loaded ahead of the ASan
# runtime, restores the standard behaviour over ASan's malloc (see there).
g++ -std=gnu++17 -O1 -shared -fPIC -o "$work/libsanitize-new.so" "$root/tools/sanitize-new.cpp"

# allocator_may_return_null: malloc answers a request it cannot serve with
# NULL, as without ASan, instead of ending the process. The link-order check
# is off because of the library loaded ahead of the ASan runtime.
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:verify_asan_link_order=0:halt_on_error=1:abort_on_error=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
# Tells the tests that they run under ASan.
export TAVIK_SANITIZER=address

cd "$root/tests/testthat"
status=0
# shellcheck disable=SC2016 # R code, expanded by R, not by the shell
LD_PRELOAD="$work/libsanitize-new.so $asan_runtime $ubsan_runtime" \
  R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript -e '
  suppressPackageStartupMessages(library(testthat))
  results <- as.data.frame(test_dir(".", package = "tavik", load_package = "installed",
                                    reporter = "summary", stop_on_failure = FALSE))
  passed  <- sum(results$passed)
  failed  <- sum(results$failed) + sum(results$error)
  skipped <- sum(results$skipped)
  cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
  quit(status = if (failed > 0) 1 else 0)
' || status=$?
if [ "$status" -ne 0 ]; then
  echo "the test run under the sanitizers failed (exit status $status)" >&2
  exit "$status"
fi
