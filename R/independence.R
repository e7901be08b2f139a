# The unconditional case (no z): both functions then take the O(n^2) way,
# the distance covariance from the double-centred distance matrices
# (src/core/dcov.h), and the test is the permutation test of independence.

# The sample of a z that is not given: no columns (prepare_samples()).
no_conditioning <- function(n, bandwidth, call) {
  if (!is.null(bandwidth)) {
    stop_input("'bandwidth' is the kernel's bandwidth on 'z', but no 'z' is given", call)
  }
  list(data = matrix(0, nrow = n, ncol = 0L), is_distance = FALSE, n = n)
}

# The test without z: the statistic is the squared distance covariance and
# the replicates are its values under permutations of X (R/batches.R).
independence_test <- function(res) {
  res$statistic <- c("dCov^2" = unname(res$statistic))
  res$method <- "Distance covariance permutation test of independence"
  res
}

# Without z: the squared distance correlation V^2(X, Y) / sqrt(V^2(X, X)
# V^2(Y, Y)) from the double-centred distance matrices in O(n^2), 0 when X
# or Y is constant; every local value is that same number. The rescaling of
# the data (units.R) multiplies the three covariances by powers of two that
# cancel.
unconditional_correlation <- function(prepared, exponent) {
  no_permutations <- matrix(0L, nrow = prepared$n, ncol = 0L)
  res <- independence_native(prepared$xs$data, prepared$ys$data, no_permutations, prepared$threads,
                             prepared$xs$is_distance, prepared$ys$is_distance, exponent)
  statistic <- if (res$var_x > 0 && res$var_y > 0) {
    res$statistic / sqrt(res$var_x * res$var_y)
  } else {
    0
  }
  list(statistic = statistic, local = rep(statistic, prepared$n))
}
