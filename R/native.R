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
