#!/usr/bin/env bash
# Runs a small example of both native entry points, the test with its
# bootstrap included, under valgrind's memcheck, and fails on any memcheck
# error (invalid read or write, use of uninitialised values, bad free) and
# on any block lost for good. The package is built as for users (R's own
# compiler flags) into a temporary library.
#
# The kernels are chosen at run time from what the processor supports;
# valgrind does not emulate AVX-512, so the example runs once with the
# 256-bit kernels and once with the portable ones (TAVIK_SIMD).
# shellcheck source=tools/common.sh
source "$(dirname "$0")/common.sh" || exit 1
install_deps
if ! command -v valgrind >/dev/null 2>&1; then
  echo "installing: valgrind" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null && apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi

make_work_dir
# A build with the test hooks, so that TAVIK_SIMD can choose the kernels
# valgrind can run.
user_makevars=${R_MAKEVARS_USER:-$HOME/.R/Makevars}
{ [ -f "$user_makevars" ] && cat "$user_makevars"; echo "CPPFLAGS += -DTAVIK_TEST_HOOKS"; } >"$work/Makevars"
R_MAKEVARS_USER="$work/Makevars" build_tavik --no-test-load || exit 1
grep -q -- -DTAVIK_TEST_HOOKS "$work/install.log" || { echo "the build has no test hooks" >&2; exit 1; }

cat >"$work/example.R" <<'EOF'
library(tavik)
# The two entry points of the contract, called as the tests call them.
cdcor_entry <- function(...) .Call(tavik:::`_tavik_cdcor_cpp`, ...)
cdcov_test_entry <- function(...) .Call(tavik:::`_tavik_cdcov_test_cpp`, ...)
set.seed(7)
n <- 24
z <- matrix(rnorm(n * 2), n, 2)
x <- matrix(z[, 1] + rnorm(n, sd = 0.5), n, 1)
y <- cbind(x^2 + z[, 2] + rnorm(n, sd = 0.5), rnorm(n))
d <- as.matrix(dist(y))
for (threads in c(1L, 3L)) {
  a <- cdcor_entry(x, y, z, 1, threads, FALSE, FALSE, 1)
  b <- cdcor_entry(x, d, z, 0.5, threads, FALSE, TRUE, 1.5)
  set.seed(11)
  t1 <- cdcov_test_entry(x, y, z, 1, 25L, threads, FALSE, FALSE, 1)
  set.seed(11)
  t2 <- cdcov_test_entry(x, d, z, 1, 25L, threads, FALSE, TRUE, 0.5)
  stopifnot(is.finite(a$stat), length(a$cdc) == n, is.finite(b$stat),
            is.finite(t1$stat), length(t1$boot) == 25, all(is.finite(t1$boot)),
            is.finite(t2$stat), length(t2$boot) == 25)
  cat(sprintf("threads %d: cdcor %.6f, test %.6g (p = %.3f)\n", threads, a$stat, t1$stat,
              mean(t1$boot >= t1$stat)))
}
# Failing calls: shapes, conversions, a matrix too large to make.
fails <- list(
  function() cdcor_entry(x, y[-1, , drop = FALSE], z, 1, 2L, FALSE, FALSE, 1),
  function() cdcov_test_entry(x, y, z, "a", 5L, 2L, FALSE, FALSE, 1),
  function() cdcov_test_entry(matrix(0, 2^30, 0), matrix(0, 2^30, 0), matrix(0, 2^30, 0),
                              1, 5L, 2L, FALSE, FALSE, 1)
)
for (f in fails) stopifnot(inherits(tryCatch(f(), error = identity), "C++Error"))
# Special values.
x[3] <- NaN
z[5, 1] <- Inf
res <- cdcov_test_entry(x, y, z, 1, 5L, 2L, FALSE, FALSE, 1)
stopifnot(length(res$boot) == 5)
cat("valgrind example finished\n")
EOF

status=0
for simd in avx2 portable; do
  echo "== kernels: $simd"
  log="$work/valgrind-$simd.log"
  TAVIK_SIMD=$simd R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" R --vanilla --quiet -f "$work/example.R" \
    -d "valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99 --track-origins=yes --log-file=$log" \
    >"$work/out-$simd.txt" 2>&1 || status=$?
  grep -v -E '^[>+]( |$)' "$work/out-$simd.txt" || true
  grep -E 'ERROR SUMMARY|definitely lost|indirectly lost' "$log" | sed 's/^==[0-9]*== *//'
  if [ "$status" -ne 0 ] || ! grep -q 'valgrind example finished' "$work/out-$simd.txt" ||
    ! grep -q 'ERROR SUMMARY: 0 errors' "$log"; then
    cat "$log"
    echo "valgrind found a fault, or the example failed (kernels: $simd, exit status $status)" >&2
    exit 1
  fi
done
echo "valgrind: no errors, nothing lost"
