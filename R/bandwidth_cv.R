# The data-driven bandwidth of the test: one bandwidth per column of z, chosen
# for what the local bootstrap needs, the conditional distribution of X given
# Z. The bootstrap draws the X of observation v from the other observations
# with probabilities proportional to the kernel weights K(z_v, z_j), so the
# bandwidths are those under which these weighted neighbours predict a
# left-out X best: leave-one-out likelihood cross-validation of the kernel
# estimate of the conditional density of X given Z,
#
#   CV(h) = (1/n) sum_i log( sum_{j != i} K_h(z_i, z_j) phi_b(x_i, x_j)
#                            / sum_{j != i} K_h(z_i, z_j) ),
#
# with phi_b a Gaussian kernel of the distance between x_i and x_j at a fixed
# bandwidth b (its normalising constant does not depend on h and drops out).
# A column of z that tells nothing about X only adds noise to the
# neighbourhoods, so CV grows as its bandwidth grows: its bandwidth goes to
# the upper end of the search and is reported as Inf, and the column then
# weights nothing (as in Hall, Racine and Li, 2004). Each evaluation costs
# O(n^2 p) and the search is deterministic: no random numbers are drawn.

# The widest bandwidth searched, in standard deviations of the column; a
# bandwidth there leaves the weights of values up to three standard
# deviations apart equal to within 0.05%, and is reported as Inf.
cv_widest <- 100
# The narrowest, in standard deviations of the column (or in units of the
# smallest gap between distinct values, for columns with few values).
cv_narrowest <- 0.01
# The default bandwidths are the cross-validated ones times this factor:
# within a kernel neighbourhood the smoothing leaves a dependence of X and Y
# through z that the bootstrap reproduces only in part, so the test needs
# less smoothing than the estimate of the conditional distribution
# (DESIGN.md, "Bandwidth of the test", has the study that set it).
cv_undersmoothing <- 0.6
# A column is left out of the kernel when setting it wide costs the criterion
# less than this many standard errors of the change.
cv_elimination_se <- 1
# The search's stopping tolerance, in standard errors of the criterion.
search_tolerance_se <- 1e-3

# The kernel of the distances of X that the criterion takes, for an x
# sample (as_sample(): data, or distances already raised to the exponent):
# a Gaussian kernel of the Euclidean distances, of the normal-reference
# bandwidth for their spread (src/core/bandwidth_cv.h), n by n. Computed
# natively into the one matrix it returns, which is what the search holds.
distance_kernel <- function(xs, threads) {
  if (!xs$is_distance) return(distance_kernel_native(xs$data, FALSE, threads))
  # Given distances hold the exponent already (distance_sample()); the
  # kernel of X is one of the distances themselves, as for data.
  d2 <- if (!is.null(xs$exponent) && xs$exponent != 1) (xs$data^(1 / xs$exponent))^2 else xs$data^2
  distance_kernel_native(d2, TRUE, threads)
}

# The cross-validation criterion, its gradient in log(h) and its terms (one
# per left-out observation), computed by the native code: `z` holds the
# columns searched (n by p), `phi` the n-by-n distance kernel of X.
cv_criterion <- function(log_h, z, phi, threads) {
  u <- sweep(z, 2L, exp(log_h), "/")
  bandwidth_cv_native(u, phi, threads)
}

# The scale of each column of z from which the search starts and in which
# its bounds are set: its standard deviation, and for a column with few
# distinct values at least its smallest gap, so that the narrowest bandwidth
# still separates its values. 0 for a constant column.
column_scales <- function(z) {
  apply(z, 2L, function(v) {
    values <- sort(unique(v))
    if (length(values) < 2L) return(0)
    k <- rescaling_power(log2(max(abs(values))))
    s <- stats::sd(divide_by_pow2(v, k)) * 2^k
    if (length(values) <= 10L) s <- max(s, min(diff(values)))
    s
  })
}

# The cross-validated bandwidths: one per column of z, Inf for a column that
# does not help to predict X (and for a constant one). `xs` is the x sample
# (data or distances); a list of samples sums their criteria, so that the
# bandwidths serve all of them alike. Returns the bandwidths with, as
# attributes, the criterion at the optimum and the number of evaluations.
cv_bandwidth <- function(xs, z, threads) {
  progress_phase("choosing the bandwidths")
  samples <- if (is.null(xs$data)) xs else list(xs)
  phis <- NULL
  search_bandwidths(z, function(zs, theta) {
    if (is.null(phis)) phis <<- lapply(samples, distance_kernel, threads = threads)
    parts <- lapply(phis, function(phi) cv_criterion(theta, zs, phi, threads))
    list(value = Reduce(`+`, lapply(parts, `[[`, "value")),
         gradient = Reduce(`+`, lapply(parts, `[[`, "gradient")),
         terms = Reduce(`+`, lapply(parts, `[[`, "terms")))
  })
}

# The search shared by the cross-validated bandwidths of the kernel
# (cv_bandwidth()) and of the regression (regression.R): maximises
# `criterion(zs, theta)`, which returns list(value, gradient, terms) for the
# columns zs of z (each divided by its scale) at bandwidths exp(theta) in
# those units, with the terms one per left-out observation. One bandwidth per
# column of z, Inf for a column that does not help (and for a constant one),
# with the attributes "criterion", "standard_error" (of the criterion over
# the left-out observations, at the optimum) and "evaluations" (the
# criterion computed).
search_bandwidths <- function(z, criterion) {
  n <- nrow(z)
  p <- ncol(z)
  if (p == 0L) return(structure(numeric(0), criterion = NA_real_, evaluations = 0L))
  s <- column_scales(z)
  h <- rep(Inf, p)
  varying <- which(s > 0)
  if (!length(varying)) return(structure(h, criterion = NA_real_, evaluations = 0L))
  # The search runs on log(h / s); z is divided by s so that every column
  # has the same bounds.
  zs <- sweep(z[, varying, drop = FALSE], 2L, s[varying], "/")
  q <- length(varying)
  start <- rep(log((4 / (q + 2))^(1 / (q + 4)) * n^(-1 / (q + 4))), q)
  lower <- rep(log(cv_narrowest), q)
  upper <- rep(log(cv_widest), q)
  last <- NULL
  evaluations <- 0L
  evaluate <- function(theta) {
    if (is.null(last) || !identical(last$theta, theta)) {
      last <<- c(list(theta = theta), criterion(zs, theta))
      evaluations <<- evaluations + 1L
      progress_tick()
    }
    last
  }
  # The search stops once an iteration gains less than search_tolerance_se
  # standard errors of the criterion (over the left-out observations, at the
  # start): where the criterion is flat, in the columns that tell nothing, it
  # would otherwise creep towards the widest bandwidth for a hundred
  # evaluations and more, gaining less than the elimination below tells apart.
  first <- evaluate(start)
  gain <- search_tolerance_se * stats::sd(first$terms) / sqrt(n)
  factr <- max(1e7, gain / (.Machine$double.eps * max(1, abs(first$value))))
  if (!is.finite(factr)) factr <- 1e7
  # Maximises the criterion over the columns `free`, the others held at
  # `theta`.
  search <- function(theta, free) {
    fit <- stats::optim(theta[free], function(t) -evaluate(replace(theta, free, t))$value,
                        function(t) -evaluate(replace(theta, free, t))$gradient[free],
                        method = "L-BFGS-B", lower = lower[free], upper = upper[free],
                        control = list(factr = factr, maxit = 200L))
    replace(theta, free, fit$par)
  }
  theta <- search(start, seq_len(q))
  # The criterion is flat for a column that tells nothing, and by chance it
  # may peak at a finite bandwidth there. So each column in turn, widest
  # relative bandwidth first, is tried at the widest bandwidth; where the
  # criterion then falls by less than one standard error of the change (over
  # the left-out observations), the column stays there: of two fits that
  # predict equally well, the one that smooths over more of z. The others
  # are searched again once a pass over the columns has set some wide, and
  # the passes go on until one sets none (searching again after every column
  # set wide cost twenty searches for twenty columns of noise).
  repeat {
    widened <- FALSE
    current <- evaluate(theta)
    for (k in order(theta, decreasing = TRUE)) {
      if (theta[k] >= upper[k]) next
      wide <- evaluate(replace(theta, k, upper[k]))
      change <- wide$terms - current$terms
      if (mean(change) >= -cv_elimination_se * stats::sd(change) / sqrt(n)) {
        theta <- wide$theta
        current <- wide
        widened <- TRUE
      }
    }
    free <- which(theta < upper)
    if (!widened || !length(free)) break
    theta <- search(theta, free)
  }
  # `current` holds the criterion at theta (the last one computed may be a
  # column's trial).
  optimum <- current
  # A bandwidth at the upper end is one the criterion wants wider still: the
  # column does not weight.
  wide <- theta >= upper - 1e-6
  h[varying] <- ifelse(wide, Inf, exp(theta) * s[varying])
  structure(h, criterion = optimum$value, standard_error = stats::sd(optimum$terms) / sqrt(n),
            evaluations = evaluations)
}
