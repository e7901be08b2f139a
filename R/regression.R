# The default test with z: what Z explains of X and of Y is taken out by
# regression, and the residuals are tested for independence by permuting one
# of them among observations close in z (conditional_independence.R).
#
# X and Y are independent given Z exactly when they are given any one-to-one
# transformation of each column of Z, and exactly when (X - m(Z)) / s(Z) and
# (Y - g(Z)) / t(Z) are, for any functions m, g, s > 0 and t > 0 of Z. So:
#   1. each column of z is replaced by its normal scores, which evens out
#      heavy tails, skew and outliers;
#   2. each of x and y (each column of it; a `dist` object through its
#      classical scaling) is fitted on them in three stages: an additive model
#      (mgcv's smooths, one per column), a local linear regression of what is
#      left (products and other interactions) with one bandwidth per column
#      chosen by cross-validation of that remainder, undersmoothed, and a
#      regression tree of what is still left (steps);
#   3. the residuals are divided by their local scale (a local mean of their
#      squares, bandwidths again by cross-validation), so that a spread that
#      varies with z does not make them dependent;
#   4. the statistic is the mean over observations of the local distance
#      covariance of the two sets of standardised residuals (the kernel
#      test's local values, with a wide kernel on the normal scores of z and
#      every observation weighted alike), so that a dependence whose sign or
#      kind changes with z is seen where it is; its null distribution comes
#      from permutations of one of them within blocks of about ten
#      observations close in z, in the columns where that variable's
#      residuals still vary with z: what the regression missed is kept where
#      it is.
# The regression's error that remains is what threatens the level: where it
# is common to both variables and varies within the blocks, the permutations
# do not reproduce it. Its variance does not: noise that the fits carry from
# X's observations is independent of Y's under the hypothesis.

# The ridge on the local slopes, relative to a neighbourhood's total weight
# (the columns of the line are normal scores, of unit spread): it keeps a
# neighbourhood of one or two observations solvable and is negligible
# elsewhere.
regression_ridge <- 1e-6
# The residuals are those of the local linear fit at this factor times the
# cross-validated bandwidths: a fit that smooths less leaves less of the
# mean's structure in the residuals (the bias, which both residuals may share
# and which the permutations must then reproduce), at the cost of more noise
# (the variance, which they do not share).
regression_undersmoothing <- 0.5
# The most degrees of freedom the local linear stage may spend, as a share
# of the observations.
local_fit_max_df <- 0.5
# The statistic's kernel: this factor times the normal-reference rule on the
# normal scores of z. Wide enough for a local distance covariance of a few
# dozen observations, narrow enough to see a dependence that changes with z
# (bench/validity-study.R: a sign that flips with z1 is found at 2 and half
# lost at 3; linear dependence gains little beyond 2).
statistic_bandwidth_factor <- 2
# A regression tree on what the smooth fits leave (rpart), split while the
# residual sum of squares falls by more than a factor exp(log(n) / n) per
# split (the BIC's penalty for one parameter per split), with at least this
# many observations per leaf (15: fewer splits on noise than 10, which costs
# power on linear dependence, with the steps still found).
tree_leaf_size <- 15L
# The scale of the residuals is floored at this fraction of their mean
# square, so that no residual is divided by nearly nothing.
scale_floor <- 1e-3
# Residuals whose sum of squares is at most this share of the variable's
# are the fits' rounding (their root mean square 1e-10 of the variable's
# spread): the variable is a function of z, and its residuals are taken as 0.
exact_fit <- 1e-20
# A column of z gets a linear term of its own in the additive stage where its
# tails reach beyond tail_factor times a normal sample's (tail_terms()), if
# it has more than tail_min_values distinct values (counts and levels have
# no tails to speak of).
tail_factor <- 2
tail_min_values <- 10L
# Blocks of at most this many observations (at least half as many): the
# permutations move observations only within a block.
block_size <- 10L
# The test warns (regression_test.R) with fewer observations than
# observations_per_column for each column of z, or fewer than
# interactions_per_column where the local and tree stages explain at least
# interactions_share of both variables. bench/validity-study.R held the level
# in every null model at n = 100 with one column, 200 with three and 500
# with five (67 to 100 per column); it exceeded it where x and y share a
# step at n = 50 with one column (50 per column), and where they share a
# product and a step at n = 100 with two, 300 with five and 500 with eight
# columns (50 to 62 per column), where those stages explain 47% or more of
# each in nine data sets of ten; in the other models at most 11% of the one
# they explain less of, in nine of ten.
observations_per_column <- 60L
interactions_per_column <- 80L
interactions_share <- 0.25

# Normal scores of each column of z: qnorm((rank - 1/2) / n), ties sharing
# their mean rank.
normal_scores <- function(z) {
  n <- nrow(z)
  out <- apply(z, 2L, function(v) stats::qnorm((rank(v, ties.method = "average") - 0.5) / n))
  out <- matrix(out, n, ncol(z))
  colnames(out) <- colnames(z)
  out
}

# The coordinates of a sample for the regression: its data, or for a `dist`
# object its classical scaling (the coordinates whose Euclidean distances
# are the given ones, exactly where the distances are Euclidean), in the
# leading dimensions that carry all but 1e-10 of the positive spread.
regression_coordinates <- function(sample) {
  if (!sample$is_distance) return(sample$data)
  d2 <- sample$data^2
  n <- nrow(d2)
  centred <- -0.5 * (d2 - rep(rowMeans(d2), n) - rep(colMeans(d2), each = n) + mean(d2))
  e <- eigen(centred, symmetric = TRUE)
  positive <- e$values > 0
  if (!any(positive)) return(matrix(0, n, 1L))
  values <- e$values[positive]
  keep <- seq_len(max(1L, sum(cumsum(values) / sum(values) < 1 - 1e-10) + 1L))
  keep <- keep[keep <= length(values)]
  e$vectors[, keep, drop = FALSE] * rep(sqrt(values[keep]), each = n)
}

# The columns of z whose tails reach far beyond a normal sample's, for a
# linear term of their own in the additive stage: continuous columns (more
# than tail_min_values distinct values) whose largest distance from the
# median exceeds tail_factor times the largest expected of a normal sample
# of n, in units of the interquartile range's normal standard deviation.
# The smooths of the normal scores cannot follow a variable that grows
# linearly in such a column: its few extreme values are far apart while
# their scores crowd at the end of the normal range, and what the smooths
# miss there is shared by x and y (bench/validity-study.R: t-distributed
# columns with 3 df, five columns, n = 300 rejected a true hypothesis 0.09
# of the time without the terms and 0.035 with them). Returns the n-by-m
# matrix of those columns, centred at their medians and in those units,
# with attribute "columns" (their positions in z).
tail_terms <- function(z) {
  n <- nrow(z)
  limit <- tail_factor * stats::qnorm(1 - 0.5 / n)
  terms <- lapply(seq_len(ncol(z)), function(k) {
    v <- z[, k]
    if (length(unique(v)) <= tail_min_values) return(NULL)
    s <- stats::IQR(v) / (2 * stats::qnorm(0.75))
    t <- (v - stats::median(v)) / s
    if (!(s > 0) || !all(is.finite(t)) || !(max(abs(t)) > limit)) return(NULL)
    t
  })
  columns <- which(!vapply(terms, is.null, logical(1)))
  structure(matrix(as.double(unlist(terms[columns])), n, length(columns)), columns = columns)
}

# The additive stage: the residuals of mgcv's additive model of each column
# of `response` on the columns of u, smoothness by REML, with a linear term
# in each column of `tails` (tail_terms()). A column of u with more
# than three distinct values gets a smooth of up to ten basis functions
# (fewer where the observations are few: all the smooths together take at
# most half of them), the others a straight line. Where the model cannot be
# fitted (a response without spread, too few observations for any smooth),
# the least-squares line on all columns instead.
additive_residuals <- function(response, u, tails = u[, 0L, drop = FALSE]) {
  n <- nrow(u)
  d <- as.data.frame(u)
  names(d) <- paste0("u", seq_len(ncol(u)))
  basis <- min(10L, (n %/% 2L) %/% max(1L, ncol(u)))
  terms <- vapply(names(d), function(v) {
    values <- length(unique(d[[v]]))
    k <- min(basis, values - 1L)
    if (values <= 3L || k < 3L) v else sprintf("s(%s, k = %d)", v, k)
  }, character(1))
  for (k in seq_len(ncol(tails))) d[[paste0("t", k)]] <- tails[, k]
  terms <- c(terms, if (ncol(tails) > 0L) paste0("t", seq_len(ncol(tails))))
  formula <- stats::as.formula(paste("r ~", paste(terms, collapse = " + ")))
  line <- cbind(1, u, tails)
  out <- response
  for (k in seq_len(ncol(response))) {
    d$r <- response[, k]
    additive <- if (any(grepl("^s\\(", terms)) && stats::sd(d$r) > 0) {
      keeping_time_limit(tryCatch(stats::residuals(mgcv::gam(formula, data = d, method = "REML")),
                                  error = function(e) if (is_time_limit(e)) stop(e) else NULL))
    }
    out[, k] <- if (is.null(additive)) stats::lm.fit(line, d$r)$residuals else additive
  }
  out
}

# Whether an error is R's own for a time limit (setTimeLimit()) reached:
# that one ends the call, whatever step it interrupts.
is_time_limit <- function(e) conditionMessage(e) %in% time_limit_messages()

time_limit_messages <- function() {
  c(gettext("reached elapsed time limit", domain = "R"), gettext("reached CPU time limit", domain = "R"))
}

# `expr` (a fit by another package), raising R's time-limit error where the
# limit fired inside it and a try() of that package caught it: R clears a
# limit when it fires, so the rest of the call would run unbounded. try()
# leaves the message it caught as R's last error message, the one trace
# such an error leaves. (A time limit caught by a handler that leaves no
# such message is beyond reach.)
keeping_time_limit <- function(expr) {
  # The time-limit message that an error message ends with, NULL if none.
  limit_in <- function(message) {
    found <- time_limit_messages()[endsWith(sub("\n$", "", message), time_limit_messages())]
    if (length(found)) found[[1L]]
  }
  # A time-limit message left by an earlier error is replaced first, so
  # that one found afterwards is new.
  if (!is.null(limit_in(geterrmessage()))) try(stop("no time limit"), silent = TRUE)
  value <- expr
  limit <- limit_in(geterrmessage())
  if (!is.null(limit)) stop(simpleError(limit))
  value
}

# The bandwidths of the local linear regression of the columns of `response`
# (an n-by-m matrix) on `u`, one per column of u, chosen by leave-one-out
# least-squares cross-validation; Inf for a column that does not help to
# predict the response locally (it still enters the fit linearly).
regression_bandwidth <- function(response, u, threads) {
  line <- u[, column_scales(u) > 0, drop = FALSE]
  search_bandwidths(u, function(us, theta) {
    kernel <- sweep(us, 2L, exp(theta), "/")
    res <- local_linear_cv_native(kernel, line, response, regression_ridge, threads)
    # search_bandwidths() maximises.
    list(value = -res$value, gradient = -res$gradient, terms = -res$terms)
  })
}

# The residuals of the local linear fit of `response` on u at bandwidths h,
# each from the fit with its own observation in it, or without it
# (`leave_out`).
regression_residuals <- function(response, u, h, threads, leave_out = FALSE) {
  varying <- column_scales(u) > 0
  kernel <- sweep(u[, is.finite(h) & varying, drop = FALSE], 2L, h[is.finite(h) & varying], "/")
  response - local_linear_fit_native(kernel, u[, varying, drop = FALSE], response, regression_ridge, leave_out,
                                     threads)
}

# The local linear stage: `response` less its local linear fit on u at
# regression_undersmoothing times the bandwidths h, widened (twice, four
# times, eight times) while the fit spends more than local_fit_max_df of the
# observations' worth of degrees of freedom (the trace of its hat matrix,
# from the fits with and without each observation), and left out where even
# the widest does: a fit that nearly interpolates takes out the noise that
# carries the dependence (at n = 47 with four columns it explained all of a
# variable). Bandwidths the user gave are used as they are (`widen` FALSE).
local_stage <- function(response, u, h, threads, widen = TRUE) {
  if (!widen) return(regression_residuals(response, u, h * regression_undersmoothing, threads))
  n <- nrow(u)
  for (factor in regression_undersmoothing * 2^(0:4)) {
    inside <- regression_residuals(response, u, h * factor, threads)
    outside <- regression_residuals(response, u, h * factor, threads, leave_out = TRUE)
    # The hat matrix's diagonal: inside = (1 - H_ii) * outside.
    moved <- is.finite(inside) & is.finite(outside) & outside != 0
    df <- sum(1 - inside[moved] / outside[moved]) / ncol(response)
    if (isTRUE(df <= local_fit_max_df * n)) return(inside)
  }
  response
}

# The tree stage: `response` less rpart's regression tree of it on u, pruned
# to the size that minimises n log(RSS) + log(n) * (splits). A tree that
# splits nowhere subtracts the mean.
tree_residuals <- function(response, u) {
  n <- nrow(u)
  d <- as.data.frame(u)
  names(d) <- paste0("u", seq_len(ncol(u)))
  out <- response
  for (k in seq_len(ncol(response))) {
    d$r <- response[, k]
    fit <- rpart::rpart(r ~ ., data = d, method = "anova",
                        control = rpart::rpart.control(cp = 0.001, xval = 0L, minbucket = tree_leaf_size,
                                                       minsplit = 2L * tree_leaf_size))
    table <- fit$cptable
    penalised <- n * log(table[, "rel error"]) + log(n) * table[, "nsplit"]
    fit <- rpart::prune(fit, cp = table[which.min(penalised), "CP"])
    out[, k] <- response[, k] - stats::predict(fit)
  }
  out
}

# The bandwidths of the local scale of residuals `e`: local constant
# regression of their squared norms on u, by cross-validation.
scale_bandwidth <- function(e, u, threads) {
  squares <- matrix(rowSums(e^2))
  none <- u[, 0L, drop = FALSE]
  search_bandwidths(u, function(us, theta) {
    res <- local_linear_cv_native(sweep(us, 2L, exp(theta), "/"), none, squares, regression_ridge, threads)
    list(value = -res$value, gradient = -res$gradient, terms = -res$terms)
  })
}

# `e` divided by its local scale at bandwidths h (the square root of the
# leave-one-out local mean of the squared norms, floored), then each column
# replaced by its normal scores: a few observations far out (where the fits
# extrapolate, at the ends of a heavy-tailed z) weigh as much as any others
# and no more. Normal scores of the residuals are as efficient as the
# residuals themselves where these are normal.
standardised <- function(e, u, h, threads) {
  squares <- matrix(rowSums(e^2))
  # Residuals without spread (a constant variable, or one the fits explain
  # exactly) stay 0: they carry no dependence.
  if (!(mean(squares) > 0)) return(e * 0)
  used <- is.finite(h) & column_scales(u) > 0
  kernel <- sweep(u[, used, drop = FALSE], 2L, h[used], "/")
  scale2 <- local_linear_fit_native(kernel, u[, 0L, drop = FALSE], squares, regression_ridge, TRUE, threads)
  normal_scores(e / sqrt(pmax(as.vector(scale2), scale_floor * mean(squares))))
}

# One variable's regression on the normal scores u: list(residuals,
# standardised (the n-by-m residuals divided by their scale), regression and
# scale (the bandwidths, one per column of u), metric (the smaller of the
# two in each column: where the variable and its residuals' spread vary with
# z), explained (the share of the variable's sum of squares the fit
# explains), interactions (the share that the local and tree stages explain
# beyond the additive fit: how much z acts through products, steps and
# other interactions of its columns). `regression` holds the local linear
# bandwidths cross-validated for the variable itself, which say where it
# varies with z, additively or not; the local fit itself smooths what the
# additive fit leaves at
# bandwidths cross-validated for that remainder. `bandwidth`: NULL for
# the cross-validated bandwidths, or given ones (one per column of u), used
# for the local linear stage and the scale alike. `tails`: the linear terms
# of the additive stage beside the smooths (tail_terms() of z).
adjusted_sample <- function(sample, u, threads, bandwidth = NULL, tails = u[, 0L, drop = FALSE]) {
  coordinates <- regression_coordinates(sample)
  centred <- sweep(coordinates, 2L, colMeans(coordinates))
  spread <- sum(centred^2)
  if (spread > 0) {
    # In units of the variable's own spread, so that no step of the fits
    # (the searches' starting points and stopping rules, the ridge) sees
    # the units it was measured in: the test is the same for y and y / 7.
    unit <- sqrt(spread / length(centred))
    coordinates <- coordinates / unit
    centred <- centred / unit
    spread <- sum(centred^2)
  }
  if (!(spread > 0)) {
    # A constant variable: nothing to explain, and no dependence to carry.
    none <- rep(Inf, ncol(u))
    return(list(residuals = centred, standardised = centred, regression = none, scale = none, metric = none,
                explained = 0, interactions = 0))
  }
  h <- if (is.null(bandwidth)) as.vector(regression_bandwidth(coordinates, u, threads)) else bandwidth
  additive <- additive_residuals(coordinates, u, tails)
  # The local fit's own bandwidths, cross-validated for what it smooths: where
  # the additive fit left only noise they are wide and it takes out little.
  local_h <- if (is.null(bandwidth)) as.vector(regression_bandwidth(additive, u, threads)) else bandwidth
  local <- local_stage(additive, u, local_h, threads, widen = is.null(bandwidth))
  residuals <- tree_residuals(local, u)
  # Residuals at the level of the fits' rounding: z determines the variable.
  if (sum(residuals^2) <= exact_fit * spread) residuals <- residuals * 0
  s <- if (is.null(bandwidth)) as.vector(scale_bandwidth(residuals, u, threads)) else bandwidth
  list(residuals = residuals, standardised = standardised(residuals, u, s, threads), regression = h,
       scale = s, metric = pmin(h, s), explained = 1 - sum(residuals^2) / spread,
       interactions = max(0, sum(additive^2) - sum(residuals^2)) / spread)
}

# Blocks of at most `size` observations (at least half as many where n
# allows) that lie close in the columns of u divided by `metric` (columns
# with an infinite one are left out): the widest column is cut at its
# median, recursively, a k-d tree, never between tied values. A list of
# index vectors, in a fixed order.
permutation_blocks <- function(u, metric, size = block_size) {
  used <- is.finite(metric)
  v <- sweep(u[, used, drop = FALSE], 2L, metric[used], "/")
  cut <- function(index) {
    if (length(index) <= size || ncol(v) == 0L) return(list(index))
    spread <- apply(v[index, , drop = FALSE], 2L, function(c) max(c) - min(c))
    k <- which.max(spread)
    if (!(spread[k] > 0)) return(list(index))
    ordered <- index[order(v[index, k], index)]
    # The cut nearest the median position that falls between distinct
    # values (the lower of two as near): tied values, as the levels of a
    # discrete column, stay in one block, which may then hold more.
    values <- v[ordered, k]
    between <- which(values[-1L] != values[-length(values)])
    half <- between[which.min(abs(between - length(ordered) %/% 2L))]
    c(cut(ordered[seq_len(half)]), cut(ordered[-seq_len(half)]))
  }
  cut(seq_len(nrow(u)))
}

# Which of the two adjusted samples the permutations move: the one whose
# residuals vary with fewer columns of z, then the one whose metric is
# wider (its blocks then hold more alike observations), then the one whose
# standardised residuals' squared lengths, observation by observation, come
# first in lexicographic order: a rule that does not depend on which is x,
# so that swapping x and y gives the same test, nor on the sign of a
# variable (x, -x and dist(x) are permuted alike: the standardised residuals
# are normal scores, symmetric about 0). Where the lengths agree at every
# observation (y = -x), either choice gives the same distances.
# TRUE when the second sample is to be permuted.
permute_second <- function(first, second) {
  columns <- c(sum(is.finite(first$metric)), sum(is.finite(second$metric)))
  if (columns[1L] != columns[2L]) return(columns[2L] < columns[1L])
  width <- c(sum(log(first$metric[is.finite(first$metric)])), sum(log(second$metric[is.finite(second$metric)])))
  if (width[1L] != width[2L]) return(width[2L] > width[1L])
  a <- rowSums(first$standardised^2)
  b <- rowSums(second$standardised^2)
  differ <- which(a != b)
  length(differ) > 0L && b[differ[1L]] < a[differ[1L]]
}
