# The native entry points keep the names their contract fixes: the arguments
# kernel_scale, num_bootstrap and num_threads, and the results "stat", "cdc"
# and "boot". The package's R code uses its own names for the same things:
# the kernel constant, replicates and threads, and statistic, local and
# bootstrap. correlation_native() and test_native() at the end of this file
# are the one place where the two meet.
#
# cdcor_native() and cdcov_test_native() are thin wrappers that pass their
# arguments to the entry points unchanged (the tests reach the entry points
# through them); argument checking for users lives in the exported functions.

cdcor_native <- function(x, y, z, kernel_scale, num_threads, x_is_distance,
                         y_is_distance, exponent) {
  .Call(`_tavik_cdcor_cpp`, x, y, z, kernel_scale, num_threads,
        x_is_distance, y_is_distance, exponent)
}

cdcov_test_native <- function(x, y, z, kernel_scale, num_bootstrap, num_threads,
                              x_is_distance, y_is_distance, exponent) {
  .Call(`_tavik_cdcov_test_cpp`, x, y, z, kernel_scale, num_bootstrap,
        num_threads, x_is_distance, y_is_distance, exponent)
}

# Hooks that the native code looks up, on R's thread, while it runs (the
# environment is registered with the native code by .onLoad). During a
# bootstrap, a function bound to `progress` is called as progress(done, total)
# with the replicates finished so far, at most every quarter of a second; a
# condition it raises ends the computation with that condition.
native_hooks <- new.env(parent = emptyenv())

# The correlation in the package's names: list(statistic, local). Here and
# in test_native() a forked child gets one thread (native_threads(),
# R/threads.R).
correlation_native <- function(x, y, z, kernel_constant, threads, x_is_distance, y_is_distance,
                               exponent) {
  threads <- native_threads(threads)
  res <- cdcor_native(x, y, z, kernel_constant, threads, x_is_distance, y_is_distance, exponent)
  list(statistic = res$stat, local = res$cdc)
}

# The test in the package's names: list(statistic, local, bootstrap), the
# bootstrap NULL when no replicate is asked for.
test_native <- function(x, y, z, kernel_constant, replicates, threads, x_is_distance, y_is_distance,
                        exponent) {
  threads <- native_threads(threads)
  res <- cdcov_test_native(x, y, z, kernel_constant, replicates, threads, x_is_distance, y_is_distance,
                           exponent)
  list(statistic = res$stat, local = res$cdc, bootstrap = res$boot)
}

# The criterion from which the test's default bandwidths are chosen
# (bandwidth_cv.R): list(value, gradient, terms).
bandwidth_cv_native <- function(u, phi, threads) {
  .Call(`_tavik_bandwidth_cv_cpp`, u, phi, native_threads(threads))
}

cdcov_replicates_native <- function(x, y, z, kernel_scale, num_bootstrap, num_threads, x_is_distance,
                                    y_is_distance, exponent, stop_after, observed) {
  .Call(`_tavik_cdcov_replicates_cpp`, x, y, z, kernel_scale, num_bootstrap, num_threads,
        x_is_distance, y_is_distance, exponent, stop_after, observed)
}

dcov_native <- function(x, y, permutations, num_threads, x_is_distance, y_is_distance, exponent,
                        stop_after) {
  .Call(`_tavik_dcov_cpp`, x, y, permutations, num_threads, x_is_distance, y_is_distance, exponent,
        stop_after)
}

# Replicates of the conditional test on R's stream, in one call, beyond the
# entry point's contract: list(statistic, local, y_sums, bootstrap).
# With `stop_after` = h >= 1 they are evaluated in order and only until h of
# them reach the statistic (the indices of all `replicates` are drawn first,
# as by test_native(), so R's stream ends where it would after the full run),
# and `bootstrap` holds those used. With `observed` FALSE (the batches after
# the first) the sums that only the observed statistic needs are skipped:
# statistic and local are NULL. y_sums fingerprints the Y-side sums that
# every replicate shares, the same in every batch of one test.
test_native_replicates <- function(x, y, z, kernel_constant, replicates, threads, x_is_distance,
                                   y_is_distance, exponent, stop_after = 0L, observed = TRUE) {
  threads <- native_threads(threads)
  res <- cdcov_replicates_native(x, y, z, kernel_constant, replicates, threads, x_is_distance,
                                 y_is_distance, exponent, as.integer(stop_after), observed)
  list(statistic = res$stat, local = res$cdc, y_sums = res$y_sums, bootstrap = res$boot)
}

# The permutations of the test of independence: column r is replicate r's
# order of the observations of X, drawn from R's stream exactly as
# sample.int(n) draws it, one replicate after the other (natively, for
# speed: a loop of sample.int() calls takes longer than the test at n = 500).
draw_permutations <- function(n, replicates) {
  .Call(`_tavik_draw_permutations_cpp`, n, replicates)$perm
}

# The unconditional case in O(n^2): list(statistic, var_x, var_y,
# bootstrap), the squared distance covariances of X and Y, of X with itself
# and of Y with itself, and the statistic of each permutation in
# `permutations` (an n-by-R integer matrix), evaluated in order and, with
# `stop_after` = h, only until h of them reach the statistic.
independence_native <- function(x, y, permutations, threads, x_is_distance, y_is_distance, exponent,
                                stop_after = NULL) {
  threads <- native_threads(threads)
  res <- dcov_native(x, y, permutations, threads, x_is_distance, y_is_distance, exponent,
                     if (is.null(stop_after)) 0L else as.integer(stop_after))
  list(statistic = res$stat, var_x = res$var_x, var_y = res$var_y, bootstrap = res$perm)
}

# The memory of the correlation (`test` FALSE) or of the test with
# `replicates` replicates, with z or without (`conditional`), on n
# observations with `threads` threads: c(matrices, replicates) in bytes, the
# share that grows with n^2 and the one that grows with n times the
# replicates (src/core/memory_need.h says what each counts).
memory_need_native <- function(n, test, conditional, replicates, threads) {
  .Call(`_tavik_memory_need_cpp`, as.double(n), test, conditional, as.double(replicates),
        native_threads(threads))
}
