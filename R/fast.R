# The fast method's policy: the tolerance of the kernel's factorisation, the
# ranks up to which it costs less than the exact computation, and what the
# result and its print say. The computations are in src/core/low_rank.h.

# The factorisation stops where the largest diagonal entry it leaves is
# below this share of the kernel's, which bounds the error of every weight.
fast_tolerance <- 1e-8

# The largest rank, as a share of n, at which the fast method still costs
# less than the exact one (measured on AMD EPYC with AVX2, two threads; see
# bench/fast-method.R). A replicate of the test costs about 6 n^2 r against
# 4 n^3 and broke even near r = n / 6; the correlation forms three local
# covariances and two sets of shared sums, and broke even near r = n / 15.
fast_rank_share <- c(test = 1 / 8, correlation = 1 / 16)

# Whether the fast method runs for this kernel: list(use, rank, max_rank),
# the rank NA where the factorisation would need more than max_rank columns
# (the computation is then exact).
fast_plan <- function(z, kernel_scale, n, threads, purpose) {
  max_rank <- max(1L, as.integer(floor(n * fast_rank_share[[purpose]])))
  rank <- low_rank_rank_native(z, kernel_scale, fast_tolerance, max_rank, threads)
  list(use = !is.na(rank), rank = rank, max_rank = max_rank)
}

# The result's `fast` component for `method = "fast"` (NULL otherwise):
# list(rank, tolerance, used), the rank NA and `used` FALSE where the exact
# computation ran instead, with the largest rank that would have been used.
fast_of <- function(plan, res) {
  if (is.null(plan)) return(NULL)
  if (!plan$use) {
    return(list(rank = NA_integer_, tolerance = fast_tolerance, used = FALSE, max_rank = plan$max_rank))
  }
  list(rank = as.integer(res$rank), tolerance = fast_tolerance, used = TRUE)
}

# The print's line for the fast method.
format_fast <- function(fast) {
  if (!isTRUE(fast$used)) {
    return(sprintf(paste("fast method not used: the kernel weights need a factorisation of rank above %d,",
                         "where the exact method costs less; computed exactly"), fast$max_rank))
  }
  sprintf("fast method: the kernel weights as a factorisation of rank %d (every weight within %g of the largest)",
          fast$rank, fast$tolerance)
}
