# The units of the data.
#
# The correlation does not depend on the units of x, y or z, and the test's
# p-value does not either; the test statistic T and its local values scale
# with the distances of x and of y and with the fourth power of the kernel
# constant. Double precision does not follow the units everywhere, though:
# the native code squares coordinate differences, multiplies distance
# variances of x and y together and, for the test, forms sums of up to
# (n c)^4 |Dx| |Dy| with c the kernel constant, so data far from unit scale
# (beyond about 1e±75 in distance) overflow or vanish there, silently.
#
# So the data are handed to the native code in units where their distances
# lie near 1, and the kernel constant near 1 / n, whenever they are outside
# a wide safe band: x or y is divided by a power of two (exact, and for
# exponent 1 every distance then comes out exactly divided by it too), the
# kernel constant replaced by a power of two. The statistic, bootstrap
# values and local values of the test are multiplied back into the user's
# units; a result that double precision cannot hold in those units is an
# error that says which argument to rescale. Inside the band nothing
# changes, bit for bit.

# Distances (or kernel constants times n) within 2^-64 .. 2^64 are used as
# they are: the products above then stay far inside double precision.
safe_log2_band <- 64

# v * 2^-k, exact for every representable result; in two steps where 2^-k
# alone would overflow or vanish, and beyond 2^2000 first in steps of
# 2^1000, so that no factor is infinite or zero (a zero stays zero rather
# than becoming 0 * Inf = NaN). Every step moves v towards the result, so
# no step leaves the range of the result and v.
divide_by_pow2 <- function(v, k) {
  while (abs(k) > 2000) {
    step <- sign(k) * 1000
    v <- v * 2^-step
    k <- k - step
  }
  half <- trunc(k / 2)
  (v * 2^-half) * 2^-(k - half)
}

# log2 of an upper bound of the Euclidean distances between the rows of
# `data` (the length of the vector of column ranges), computed without
# overflow; -Inf when all rows are equal.
log2_distance_bound <- function(data) {
  if (nrow(data) < 2L) return(-Inf)
  # A quarter of each column, so that no range overflows.
  ranges <- apply(data * 0.25, 2L, function(v) max(v) - min(v))
  top <- max(ranges)
  if (top == 0) return(-Inf)
  log2(top) + 0.5 * log2(sum((ranges / top)^2)) + 2
}

# The power of two by which to divide the data (rows are observations), or
# 0 inside the band: that of log2_distance_bound(data), which looks at every
# column. Most data lie well inside the band, and two bounds that cost a pass
# without copies show it: the distance bound is at least the range of the
# first column and at most sqrt(p) times the range of all values, so when
# those lie within 2^-63 .. 2^63 the answer is 0 (the bit of margin covers
# the rounding of both).
data_rescaling_power <- function(data) {
  if (nrow(data) >= 2L) {
    first <- data[, 1L]
    lower <- max(first) - min(first)
    upper <- (max(data) - min(data)) * sqrt(ncol(data))
    if (lower >= 2^-63 && upper <= 2^63) return(0)
  }
  rescaling_power(log2_distance_bound(data))
}

# The power of two by which to divide data whose distance bound is 2^b, or 0
# inside the band.
rescaling_power <- function(log2_bound) {
  if (!is.finite(log2_bound) || abs(log2_bound) <= safe_log2_band) 0 else round(log2_bound)
}

# The kernel scale handed to the native code (the kernel constant itself
# when it and its row sums stay in the safe band), and log2 of the factor
# (constant / scale)^4 by which the test statistic must be multiplied back.
native_kernel_scale <- function(constant, log2_constant, n) {
  if (is.finite(log2_constant) && log2_constant >= -safe_log2_band &&
      log2_constant + log2(n) <= safe_log2_band) {
    return(list(scale = constant, log2_statistic_factor = 0))
  }
  used <- 2^-ceiling(log2(n))
  list(scale = used, log2_statistic_factor = 4 * (log2_constant - log2(used)))
}

# Multiplies the statistic and bootstrap values of the test by
# 2^log2_statistic and its local values by 2^log2_local (nothing at all when
# both are 0), and checks that they are representable in the user's units.
# `blame` names what to rescale.
test_results_in_units <- function(res, log2_local, log2_statistic, blame, call, conditional = TRUE) {
  if (log2_local == 0 && log2_statistic == 0) return(res)
  log2_magnitudes <- function(v, log2_factor) {
    log2(abs(v[v != 0 & is.finite(v)])) + log2_factor
  }
  magnitudes <- c(log2_magnitudes(c(res$statistic, res$bootstrap), log2_statistic),
                  log2_magnitudes(res$local, log2_local))
  if (length(magnitudes) && (max(magnitudes) >= 1024 || min(magnitudes) < -1022)) {
    big <- max(magnitudes) >= 1024
    stop_input(sprintf(paste0(
      "in the units of the data the test statistic and its local values reach ",
      "about 1e%+d, %s double precision can hold; rescale %s (the statistic grows ",
      "with the distances of 'x' and of 'y'%s)"),
      round((if (big) max(magnitudes) else min(magnitudes)) * log10(2)),
      if (big) "more than" else "less than", blame,
      if (conditional) " and with the fourth power of the kernel density of 'z'" else ""), call)
  }
  res$statistic <- divide_by_pow2(res$statistic, -log2_statistic)
  res$local <- divide_by_pow2(res$local, -log2_local)
  if (!is.null(res$bootstrap)) res$bootstrap <- divide_by_pow2(res$bootstrap, -log2_statistic)
  if (!is.null(res$statistic_bound)) res$statistic_bound <- divide_by_pow2(res$statistic_bound, -log2_statistic)
  res
}

# What double precision resolves of the statistic. A local value is the
# difference of sums that cancel where the kernel weights of the
# observation's neighbours are below about 1e-16 of its own (an outlying z,
# or bandwidths far below the spacing of z); the native code bounds the
# rounding error of each from the magnitudes of its sums (src/core/cdcov.h).
# Local values within their bound are rounding error, of either sign: they
# are reported as 0 and listed in `unresolved`. The statistic itself is
# kept, since the p-value compares it with replicates computed the same way,
# but where its bound reaches `resolved_share` of it the bootstrap compares
# rounding errors, and a warning of class tavik_rounding_warning says so.
# Before test_results_in_units(): the bounds are in the native code's units.
resolved_share <- 0.01

resolve_rounding <- function(res, call) {
  if (is.null(res$local_bound)) return(res)
  # (A bound of 0 comes with an exact 0, where x or y is constant; NaN is
  # left to check_test_values().)
  unresolved <- which(res$local_bound > 0 & abs(res$local) <= res$local_bound)
  res$local[unresolved] <- 0
  res$unresolved <- unresolved
  res$statistic_resolved <- !isTRUE(res$statistic_bound > 0 &&
                                      res$statistic_bound >= resolved_share * abs(res$statistic))
  if (!res$statistic_resolved) {
    warning(warningCondition(sprintf(paste0(
      "the test statistic is not resolved from rounding error: %d of %d local values are below ",
      "their rounding bound, because the kernel weights of their neighbours are below about 1e-16 ",
      "of their own, and the bound of T's rounding error is %s of T; the p-value then compares ",
      "rounding errors, not dependence: use larger bandwidths (or leave out the outlying values of 'z')"),
      length(unresolved), length(res$local),
      if (res$statistic_bound >= abs(res$statistic)) "more than all" else
        sprintf("%.2g%%", 100 * res$statistic_bound / abs(res$statistic))),
      class = "tavik_rounding_warning", call = call))
  }
  res
}

# The result's `rounding` component: list(statistic_bound, statistic_resolved,
# unresolved), NULL without z.
rounding_of <- function(res) {
  if (is.null(res$local_bound)) return(NULL)
  list(statistic_bound = res$statistic_bound, statistic_resolved = res$statistic_resolved,
       unresolved = res$unresolved)
}

# The lines that print.cdcov_test() adds where the statistic or some of its
# local values are rounding error (resolve_rounding()); NULL otherwise.
format_rounding <- function(x) {
  r <- x$rounding
  if (is.null(r) || (r$statistic_resolved && !length(r$unresolved))) return(NULL)
  c(if (length(r$unresolved)) {
      sprintf("%d local value%s below %s rounding bound, reported as 0 (isolated in z at these bandwidths)",
              length(r$unresolved), if (length(r$unresolved) == 1L) " is" else "s are",
              if (length(r$unresolved) == 1L) "its" else "their")
    },
    if (!r$statistic_resolved) {
      sprintf("T is not resolved from rounding error (bound %s): the p-value does not measure dependence",
              format(signif(r$statistic_bound, 3L)))
    })
}

# The data are finite (the inputs are checked), so a NaN among the test's
# values is a fault of the computation, never an answer: it is not handed
# out as a statistic with a p-value.
check_test_values <- function(res, call) {
  if (anyNA(res$statistic) || anyNA(res$bootstrap) || anyNA(res$local)) {
    stop(errorCondition(paste0(
      "the test statistic, its bootstrap values or its local values came out as NaN (not a number) ",
      "for these finite data, so no p-value is given; this is a fault of tavik: please report it ",
      "with the data"), class = "tavik_error", call = call))
  }
  invisible(res)
}

# The arguments that push the statistic's magnitude in the direction that
# overflows (or vanishes), for the error message.
blame_for_units <- function(contributions) {
  total <- sum(contributions)
  culprits <- names(contributions)[sign(contributions) == sign(total) & contributions != 0]
  if (!length(culprits)) culprits <- names(contributions)
  paste0("'", culprits, "'", collapse = " or ")
}
