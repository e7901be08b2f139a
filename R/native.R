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

# Hooks that the native code looks up, on R's thread, while it runs. During a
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
