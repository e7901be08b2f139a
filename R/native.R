# Thin wrappers around the two native entry points. They pass their arguments
# through unchanged; argument checking for users lives in the exported
# functions.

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
