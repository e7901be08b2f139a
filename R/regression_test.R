# The default test with z (adjust = "regression"): the distance covariance of
# the standardised regression residuals of x and y on the normal scores of
# z, with permutations within blocks of z (regression.R says why). Returns
# the components of cdcov_test()'s result that differ from the kernel test's.

# The bandwidths a user gave, for the regressions on the normal scores u:
# NULL for the cross-validated ones ("cv" or NULL), the normal-reference
# rule of unit spread ("rule"), or numbers (one for all, or one per column,
# by position or by name).
regression_bandwidth_given <- function(bandwidth, u, call) {
  p <- ncol(u)
  if (is.null(bandwidth)) return(NULL)
  message <- sprintf(paste0("'bandwidth' must be NULL, \"cv\", \"rule\", a single number or one number ",
                            "per column of 'z' (%d)"), p)
  if (is.character(bandwidth)) {
    if (length(bandwidth) != 1L || !(bandwidth %in% c("cv", "rule"))) stop_input(message, call)
    if (bandwidth == "cv") return(NULL)
    return(rep(reference_factor(nrow(u), p), p))
  }
  if (!is.numeric(bandwidth) || !(length(bandwidth) %in% c(1L, p))) stop_input(message, call)
  if (anyNA(bandwidth) || !all(bandwidth > 0)) {
    stop_input("'bandwidth' must be positive (Inf leaves a column of 'z' out of the kernel)", call)
  }
  h <- rep_len(as.double(bandwidth_by_name(bandwidth, colnames(u), call)), p)
  if (!all(is.finite(u / rep(h, each = nrow(u))))) {
    stop_input(paste0("'bandwidth' is too small for the normal scores of 'z' (whose spread is 1): ",
                      "z's scores / bandwidth are beyond double precision; use larger bandwidths"), call)
  }
  h
}

# The test. `replicates` etc. are checked by cdcov_test.default().
# `adjusted`, where given, holds the regressions of x and y already made
# (adjusted_sample(), for the same z and bandwidth; cdcov_citest() keeps
# them).
regression_test <- function(x, y, z, replicates, bandwidth, exponent, threads, batch_size, stop_after,
                            threads_given, progress, call, adjusted = NULL, method = "exact") {
  # The regressions work on coordinates: distances enter unraised, and the
  # exponent applies to the distances between the standardised residuals.
  xs <- as_sample(x, "x", 1, call)
  ys <- as_sample(y, "y", 1, call)
  zs <- as_sample(z, "z", 1, call, allow_dist = FALSE)
  n <- check_observations(xs, ys, zs, call)
  threads <- check_count(threads, "threads", 1L, call)
  u <- normal_scores(zs$data)
  given <- regression_bandwidth_given(bandwidth, u, call)
  tails <- tail_terms(zs$data)
  # The memory of the test's native calls, checked before the regressions
  # (which take seconds at large n) rather than after them.
  size <- resolve_batch_size(batch_size, replicates)
  with_memory_check(NULL, "cdcov_test", n, if (is.null(size)) replicates else size, call, threads,
                    batch = !is.null(size), orders_given = TRUE)
  if (is.null(adjusted)) {
    progress_phase("the regressions of x and y on z")
    adjusted <- list(x = adjusted_sample(xs, u, threads, given, tails),
                     y = adjusted_sample(ys, u, threads, given, tails))
  }
  permuted <- if (permute_second(adjusted$x, adjusted$y)) "y" else "x"
  kept <- setdiff(c("x", "y"), permuted)
  blocks <- permutation_blocks(u, adjusted[[permuted]]$metric)
  spread <- block_spread(u, adjusted[[permuted]]$metric, blocks)
  h <- statistic_bandwidth(n, ncol(u))
  task <- list(x = adjusted[[permuted]]$standardised, y = adjusted[[kept]]$standardised, z = u / h,
               kernel_scale = 1, weights = rep(1, n), x_is_distance = FALSE, y_is_distance = FALSE,
               exponent = exponent, n = n, conditional = TRUE, blocks = blocks, call = call)
  plan <- fast_plan(task$z, task$kernel_scale, n, threads, "test", method, call)
  task$fast <- isTRUE(plan$use)
  progress_phase("the statistic")
  res <- resolve_rounding(cdcov_bootstrap(task, threads, replicates, batch_size, stop_after, threads_given,
                                          progress, call), call)
  progress_phase("the estimate")
  observed <- with_memory_check(
    independence_native(task$x, task$y, matrix(0L, n, 0L), threads, FALSE, FALSE, exponent),
    "cdcov_test", n, 0L, call, threads, conditional = FALSE)
  estimate <- if (observed$var_x > 0 && observed$var_y > 0) {
    observed$statistic / sqrt(observed$var_x * observed$var_y)
  } else {
    0
  }
  # Warned once the test has run, so that a call that fails only fails.
  warn_few_observations(zs$data, adjusted, call)
  names(adjusted$x$metric) <- names(adjusted$y$metric) <- colnames(zs$data)
  if (!is.null(given)) names(given) <- colnames(zs$data)
  # `bandwidth` is what the argument was (NULL: cross-validated), so that
  # passing it back gives the same test; the blocks' metric is the permuted
  # variable's, in `regression`.
  list(statistic = c(T = res$statistic), used = length(res$bootstrap), p_value = res$p_value,
       bootstrap = res$bootstrap, batch_size = res$batch_size, local = res$local,
       estimate = c("dCor^2 of residuals" = estimate), bandwidth = given,
       rounding = rounding_of(res), fast = fast_of(plan, res),
       z = zs$data,
       regression = list(
         x = adjusted$x[c("regression", "scale", "metric", "explained", "interactions")],
         y = adjusted$y[c("regression", "scale", "metric", "explained", "interactions")],
         permuted = permuted, metric = adjusted[[permuted]]$metric, blocks = lengths(blocks), spread = spread,
         given = !is.null(given),
         tails = attr(tails, "columns"),
         kernel = h))
}

# The warning where the study found the test's size above its level (the
# constants in regression.R say where): fewer than
# observations_per_column observations for each column of z that varies,
# or fewer than interactions_per_column where z acts on both variables
# through products, steps and other interactions of its columns (the local
# and tree stages explain at least interactions_share of each). The fits
# then leave part of what z does to both, and the permutations within blocks
# do not reproduce it.
warn_few_observations <- function(z, adjusted, call) {
  # Where the fits take out all of a variable, nothing of it is left to
  # depend on the other: T and every replicate are 0, and p = 1 is exact.
  if (adjusted$x$explained >= 1 || adjusted$y$explained >= 1) return(invisible(FALSE))
  n <- nrow(z)
  columns <- sum(column_scales(z) > 0)
  share <- min(adjusted$x$interactions, adjusted$y$interactions)
  few <- n < observations_per_column * columns
  if (!few && !(n < interactions_per_column * columns && share >= interactions_share)) return(invisible(FALSE))
  counts <- sprintf("%d observations for %d %s of 'z'", n, columns, if (columns == 1L) "column" else "columns")
  why <- if (few) {
    sprintf("%s (fewer than %d per column)", counts, observations_per_column)
  } else {
    sprintf(paste0("%s (fewer than %d per column) where 'z' acts on 'x' and on 'y' through interactions of ",
                   "its columns (the local and tree fits explain %.0f%% and %.0f%% of them beyond the additive ",
                   "fits)"), counts, interactions_per_column, 100 * adjusted$x$interactions,
            100 * adjusted$y$interactions)
  }
  warning(warningCondition(paste0(
    why, ": the regressions may leave part of how 'z' acts on both, and the p-value may be too small; ",
    "use fewer columns of 'z' or more observations"),
    class = "tavik_few_observations_warning", call = call))
  invisible(TRUE)
}

# The bandwidth of the statistic's kernel on the normal scores of z (spread
# 1 in every column): statistic_bandwidth_factor times the normal-reference
# rule for p columns.
statistic_bandwidth <- function(n, p) {
  statistic_bandwidth_factor * reference_factor(n, p)
}

# How far the blocks reach in the columns where the permuted residuals vary:
# the median over blocks of the mean over those columns of the block's range
# in units of the column's bandwidth (0 without such columns).
block_spread <- function(u, metric, blocks) {
  used <- which(is.finite(metric))
  if (!length(used)) return(0)
  stats::median(vapply(blocks, function(b) {
    mean(vapply(used, function(k) diff(range(u[b, k])) / metric[k], numeric(1)))
  }, numeric(1)))
}

# The lines that print.cdcov_test() adds for a test on regression residuals.
format_regression <- function(x, digits) {
  reg <- x$regression
  share <- function(v) sprintf("%.0f%%", 100 * max(0, reg[[v]]$explained))
  # The user's names for x and y (a result of an earlier version has none).
  named <- if (is.null(x$variables)) c(x = "x", y = "y") else x$variables
  sizes <- range(reg$blocks)
  metric <- reg$metric
  columns <- names(metric)
  if (is.null(columns) || !all(nzchar(columns))) {
    columns <- if (length(metric) == 1L) x$z.name else sprintf("column %d", seq_along(metric))
  }
  columns <- columns[is.finite(metric)]
  where <- if (any(is.finite(metric))) {
    sprintf("%d blocks of %s observations close in %s", length(reg$blocks),
            if (sizes[1L] == sizes[2L]) sizes[1L] else paste(sizes, collapse = " to "),
            paste(columns, collapse = ", "))
  } else {
    "all observations (no column of z is left in the residuals)"
  }
  c(sprintf("z explains %s of %s and %s of %s (normal scores of z; additive, local linear and tree fits)",
            share("x"), named[["x"]], share("y"), named[["y"]]),
    sprintf("T: the mean local distance covariance of the residuals, kernel bandwidth %s on the normal scores",
            format(signif(reg$kernel, min(digits, 4L)))),
    sprintf("permutations of %s's residuals within %s", named[[reg$permuted]], where))
}
