# The fast method's policy: the tolerance of the kernel's factorisation, the
# ranks up to which it costs less than the exact computation, and what the
# result and its print say. The computations are in src/core/low_rank.h.

# The factorisation stops where the largest diagonal entry it leaves is
# below this share of the kernel's, which bounds the error of every weight.
fast_tolerance <- 1e-8

# The fast correlation keeps a local value only where its distance from
# the exact kernel's is bounded by this (src/core/low_rank.h,
# low_rank_error_terms()); every other observation is computed exactly.
fast_correlation_error <- 1e-3

# The largest rank, as a share of n, at which the fast method still costs
# less than the exact one (measured on AMD EPYC with AVX2, two threads; see
# bench/fast-method.R). A replicate of the test costs about 6 n^2 r against
# 4 n^3 and broke even near r = n / 6; the correlation forms three local
# covariances and two sets of shared sums, and broke even near r = n / 15.
fast_rank_share <- c(test = 1 / 8, correlation = 1 / 16)

# From this many observations on, the default (`method = "auto"`) tries the
# fast method wherever its rank is within the share above. The test on
# regression residuals, whose kernel is wide, gets ranks of 18 to 24 for
# one column of z at n = 150 to 500: 99 replicates took 1.3, 1.7, 2.3 and
# 4.2 times less at n = 150, 200, 300 and 500 with the same p-values
# (bench/fast-small-n.R); below n = 150 its rank is above n/8. At the
# kernel test's cross-validated bandwidths the rank passes n/8 only from
# n = 1000 on (a replicate 4.2 times faster there: bench/fast-method.R).
# Where the rank is too high, the check has cost 0.3% to 0.6% of the exact
# test. The correlation's share (n/16) is met at the rule's bandwidth from
# about n = 1000 on (2.0 times faster there, bench/fast-correlation.R);
# below it the check would cost 18% of cdcor() at n = 200 for nothing.
fast_auto_n <- c(test = 150L, correlation = 1000L)

# Whether the fast method is tried for n observations with `method`, for
# `purpose` ("test" or "correlation"): asked for, or the default from
# fast_auto_n on.
fast_wanted <- function(method, n, purpose) {
  method == "fast" || (method == "auto" && n >= fast_auto_n[[purpose]])
}

# Whether the fast method runs for this kernel: list(use, rank, max_rank),
# the rank NA where the factorisation would need more than max_rank columns
# (the computation is then exact).
# NULL where the fast method is not tried (fast_wanted()). `method` is
# kept for what the result says. The rank is found on the n-by-n kernel
# weights, so the memory check of the computation that follows (without
# its replicates) comes first, for the user's `call`.
fast_plan <- function(z, kernel_scale, n, threads, purpose, method = "fast", call = NULL) {
  if (!fast_wanted(method, n, purpose)) return(NULL)
  max_rank <- fast_max_rank(n, purpose)
  rank <- with_memory_check(low_rank_rank_native(z, kernel_scale, fast_tolerance, max_rank, threads),
                            if (purpose == "test") "cdcov_test" else "cdcor", n, 0L, call, threads)
  list(use = !is.na(rank), rank = rank, max_rank = max_rank, method = method)
}

fast_max_rank <- function(n, purpose) max(1L, as.integer(floor(n * fast_rank_share[[purpose]])))

# The plan for `purpose` derived from `plan`, made for the same kernel with
# a share at least as large (the test's, for the correlation of its
# estimate), without finding the rank again.
narrowed_plan <- function(plan, n, purpose) {
  if (is.null(plan)) return(NULL)
  max_rank <- fast_max_rank(n, purpose)
  use <- plan$use && plan$rank <= max_rank
  list(use = use, rank = if (use) plan$rank else NA_integer_, max_rank = max_rank, method = plan$method)
}

# The result's `fast` component where the fast method was tried (NULL
# otherwise): list(rank, tolerance, used, chosen), the rank NA and `used`
# FALSE where the exact computation ran instead, with the largest rank
# that would have been used; `chosen` "auto" where the default chose it.
# The correlation's adds `max_error` and `exact`, the observations whose
# local values were computed exactly because the fast value's distance
# from the exact one could not be bounded by `max_error`.
# The default that found the fast method would not pay says nothing.
fast_of <- function(plan, res) {
  if (is.null(plan)) return(NULL)
  chosen <- if (is.null(plan$method)) "fast" else plan$method
  if (!plan$use) {
    if (chosen == "auto") return(NULL)
    return(list(rank = NA_integer_, tolerance = fast_tolerance, used = FALSE, max_rank = plan$max_rank,
                chosen = chosen))
  }
  out <- list(rank = as.integer(res$rank), tolerance = fast_tolerance, used = TRUE, chosen = chosen)
  if (!is.null(res$exact)) out <- c(out, list(max_error = fast_correlation_error, exact = res$exact))
  out
}

# The print's line for the fast method, for `purpose` ("test" or
# "correlation").
format_fast <- function(fast, purpose) {
  if (!isTRUE(fast$used)) {
    return(sprintf(paste("fast method not used: the kernel weights need a factorisation of rank above %d,",
                         "where the exact method costs less; computed exactly"), fast$max_rank))
  }
  chosen <- if (identical(fast$chosen, "auto")) sprintf(" (the default from n = %d)", fast_auto_n[[purpose]]) else ""
  line <- sprintf(paste("fast method%s: the kernel weights as a factorisation of rank %d",
                        "(every weight within %g of the largest)"), chosen, fast$rank, fast$tolerance)
  if (is.null(fast$exact)) return(line)
  paste0(line, sprintf("; every local value within %g of the exact method's%s", fast$max_error,
                       if (fast$exact > 0L) sprintf(", %d computed exactly where that could not be bounded", fast$exact)
                       else ""))
}
