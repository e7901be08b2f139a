# The size and power of cdcov_test() on the kinds of data users have:
# heavy-tailed and skewed columns of z, noise whose spread depends on z, x and
# y acting through products and steps, strongly correlated columns, binary,
# count and continuous columns mixed, one relevant column among many, and
# alternatives that are weak and linear, local to a region of z, through the
# variance, and changing sign with z. Rejection rates at the 5% level with
# their Monte Carlo standard errors, beside the generalised covariance
# measure (GCM, on residuals of additive mgcv fits). Not a test: it prints a
# table and appends it to a file.
#
#   Rscript bench/validity-study.R [n=200] [d=1,3,5,8] [sets=200]
#     [replicates=99] [scenarios=...] [methods=...] [gcm=TRUE] [cores=2]
#     [out=validity-study.csv] [seed=1]
#
# Methods: the names of study_methods below (default, kernel). Every method
# sees the same data sets; swap=TRUE runs each method again with x and y
# swapped and reports how often the decisions at 0.05 agree. The full study
# (n = 100, 200, 500; d = 1, 3, 5, 8; 200 data sets per cell) takes about
# two hours on 13 cores at n = 200 with the swap, and several times that at
# n = 500; `bench/README.md` gives a smaller configuration that runs within
# the hour on two cores.
suppressPackageStartupMessages(library(tavik))

# (New scenarios go at the end: a data set's seed is its scenario's place.)
all_scenarios <- paste("null_heavy,null_skewed,null_hetero,null_product_step,null_step,null_equicorr",
                       "null_mixed,null_sparse,null_sum_curve,alt_linear,alt_local,alt_variance",
                       "alt_sign,null_near_linear,null_near_monotone,null_near_wave,null_near_uniform",
                       "null_levels,null_clusters,null_oscillation,alt_weak_linear,alt_binary_x,alt_wave",
                       sep = ",")
args <- list(n = "200", d = "1,3,5,8", sets = "200", replicates = "99",
             scenarios = all_scenarios,
             methods = "default", gcm = "TRUE", cores = "2", out = "validity-study.csv", seed = "1",
             swap = "FALSE")
for (a in commandArgs(TRUE)) {
  key <- sub("=.*$", "", a)
  if (!key %in% names(args)) stop("unknown argument ", key)
  args[[key]] <- sub("^[^=]*=", "", a)
}
split <- function(v) strsplit(v, ",", fixed = TRUE)[[1L]]
n <- as.integer(args$n)
dims <- as.integer(split(args$d))
sets <- as.integer(args$sets)
replicates <- as.integer(args$replicates)
scenarios <- split(args$scenarios)
methods <- split(args$methods)
use_gcm <- as.logical(args$gcm)
swap <- as.logical(args$swap)
if (use_gcm) suppressPackageStartupMessages(library(mgcv))
cores <- as.integer(args$cores)

# The columns of z. Kinds: "normal", "heavy" (t with 3 degrees of freedom),
# "skewed" (log-normal), "equicorr" (normal, every pair correlated 0.9),
# "mixed" (binary, count and normal columns in turn).
draw_z <- function(kind, n, d) {
  z <- switch(kind,
    heavy = matrix(stats::rt(n * d, df = 3), n, d),
    skewed = matrix(exp(stats::rnorm(n * d)), n, d),
    equicorr = (matrix(stats::rnorm(n * d), n, d) * sqrt(0.1) + stats::rnorm(n) * sqrt(0.9)),
    mixed = sapply(seq_len(d), function(k) {
      switch((k - 1L) %% 3L + 1L, stats::rnorm(n), stats::rbinom(n, 1L, 0.4), stats::rpois(n, 2))
    }),
    uniform = matrix(stats::runif(n * d, -2, 2), n, d),
    # The first column a discrete variable of 12 levels given as numbers.
    levels = cbind(sample(1:12, n, TRUE), matrix(stats::rnorm(n * (d - 1)), n, d - 1)),
    # Four well-separated clusters in every column.
    clusters = matrix(stats::rnorm(n * d, sd = 0.3), n, d) +
      4 * matrix(sample(0:3, n, TRUE), n, d),
    matrix(stats::rnorm(n * d), n, d))
  z <- matrix(z, n, d)
  colnames(z) <- paste0("z", seq_len(d))
  z
}

# Each scenario: the kind of z and the means and spreads of x and y given z;
# x = mx + sx * e1, y = my + sy * e2 under the nulls, with e1 and e2
# independent standard normal noises; the alternatives make e2 depend on e1.
scenario_z <- c(null_heavy = "heavy", null_skewed = "skewed", null_equicorr = "equicorr",
                null_mixed = "mixed", null_near_uniform = "uniform", null_levels = "levels",
                null_clusters = "clusters")

simulate <- function(scenario, n, d) {
  z <- draw_z(if (scenario %in% names(scenario_z)) scenario_z[[scenario]] else "normal", n, d)
  e1 <- stats::rnorm(n)
  e2 <- stats::rnorm(n)
  root <- sqrt(d)
  first <- z[, 1L]
  second <- z[, min(2L, d)]
  third <- z[, min(3L, d)]
  sx <- sy <- 0.5
  switch(scenario,
    null_heavy = {
      mx <- rowSums(z) / root
      my <- rowSums(atan(z)) / root + 0.3 * first
    },
    null_skewed = {
      mx <- rowSums(log1p(z)) / root
      my <- rowSums(sqrt(z)) / root
    },
    null_hetero = {
      mx <- rowSums(sin(z)) / root
      my <- rowSums(z) / root
      sx <- sy <- 0.2 + 0.6 * abs(first)
    },
    null_product_step = {
      shared <- (if (d >= 2L) first * second else first^2) + 1.2 * (third > 0.3)
      mx <- shared
      my <- 0.8 * shared + 0.2 * first
    },
    null_step = {
      mx <- 1.2 * (first > 0)
      my <- 1.0 * (first > 0)
    },
    null_equicorr = {
      mx <- rowMeans(z) + 0.5 * cos(first)
      my <- rowMeans(z)^2 / 2
    },
    null_mixed = {
      mx <- rowSums(z * rep(c(1, -1), length.out = d)) / root
      my <- rowSums(sqrt(abs(z))) / root
    },
    null_sparse = {
      mx <- sin(2 * first)
      my <- first^2 / 2
    },
    null_sum_curve = {
      mx <- rowSums(z) / root + sin(2 * first)
      my <- rowSums(z) / root + cos(2 * first)
    },
    # z nearly determines x and y: noise of 1% to 10% of z's effect.
    null_near_linear = {
      mx <- my <- rowSums(z) / root
      sx <- sy <- 0.02
    },
    null_near_monotone = {
      mx <- exp(first)
      my <- exp(first) + 0.2 * rowSums(z) / root
      sx <- sy <- 0.1
    },
    null_near_wave = {
      mx <- sin(2 * first)
      my <- sin(2 * first) + 0.3 * second
      sx <- sy <- 0.05
    },
    null_near_uniform = {
      mx <- first
      my <- first + rowSums(z) / root
      sx <- sy <- 0.03
    },
    # Level effects of a discrete column shared by x and y.
    null_levels = {
      effect <- stats::rnorm(12)[first]
      mx <- effect + rowSums(z[, -1L, drop = FALSE]) / root
      my <- 0.8 * effect
    },
    null_clusters = {
      mx <- rowSums(sin(z)) / root
      my <- rowSums(cos(z)) / root
    },
    # A shared oscillation in one column.
    null_oscillation = {
      mx <- sin(5 * first)
      my <- sin(5 * first) + rowSums(z) / root / 2
    },
    {
      # The alternatives: smooth additive means in normal z.
      mx <- rowSums(sin(z)) / root
      my <- rowSums(z + z^2 / 4) / root
    })
  if (scenario == "alt_binary_x") {
    # x binary, its probability following z; y shifted by x.
    x <- as.numeric(stats::runif(n) < stats::plogis(first))
    return(list(x = x, y = my + 0.35 * x + sy * e2 * 2, z = z))
  }
  if (scenario == "alt_wave") return(list(x = mx + sx * e1, y = my + 0.6 * cos(2 * (mx + sx * e1)) + sy * e2,
                                          z = z))
  y_noise <- switch(scenario,
    alt_linear = 0.25 * e1 + sqrt(1 - 0.25^2) * e2,
    alt_weak_linear = 0.15 * e1 + sqrt(1 - 0.15^2) * e2,
    alt_local = ifelse(first > 1, 0.9 * e1 + sqrt(1 - 0.81) * e2, e2),
    alt_variance = e2 * (0.3 + abs(e1)) / 1.1,
    alt_sign = 0.5 * sign(first) * e1 + sqrt(0.75) * e2,
    e2)
  list(x = mx + sx * e1, y = my + sy * y_noise, z = z)
}

gcm_p_value <- function(x, y, z) {
  d <- as.data.frame(z)
  terms <- vapply(colnames(z), function(v) {
    values <- length(unique(d[[v]]))
    if (values <= 2L) v else if (values <= 5L) sprintf("factor(%s)", v) else sprintf("s(%s, k = %d)", v, min(10L, values - 1L))
  }, character(1))
  rhs <- paste(terms, collapse = " + ")
  rx <- stats::residuals(mgcv::gam(stats::as.formula(paste("x ~", rhs)), data = cbind(d, x = x)))
  ry <- stats::residuals(mgcv::gam(stats::as.formula(paste("y ~", rhs)), data = cbind(d, y = y)))
  r <- rx * ry
  stat <- sqrt(length(r)) * mean(r) / sqrt(mean(r^2) - mean(r)^2)
  2 * stats::pnorm(-abs(stat))
}

# A test of the package with its warnings of invalidity counted (too few
# neighbours for the kernel test, too few observations per column for the
# default).
package_test <- function(x, y, z, ...) {
  warned <- FALSE
  invalid <- function(w) {
    warned <<- TRUE
    invokeRestart("muffleWarning")
  }
  res <- withCallingHandlers(cdcov_test(x, y, z, replicates = replicates, threads = 1, ...),
                             tavik_few_neighbours_warning = invalid, tavik_few_observations_warning = invalid)
  ess <- if (is.null(res$effective_observations)) mean(res$regression$blocks) else res$effective_observations
  # (The default test's scale of the blocks, where its `bandwidth` is the
  # argument's.)
  h <- if (is.null(res$regression)) res$bandwidth else res$regression$metric
  list(p.value = res$p.value, bandwidth = h, ess = ess, warned = warned,
       spread = if (is.null(res$regression)) NA else res$regression$spread,
       interactions = if (is.null(res$regression)) NA else min(res$regression$x$interactions,
                                                                  res$regression$y$interactions))
}

# default: the test on regression residuals; kernel: adjust = "none".
study_methods <- list(
  default = function(x, y, z) package_test(x, y, z),
  kernel = function(x, y, z) package_test(x, y, z, adjust = "none"))

one_set <- function(scenario, d, set) {
  # The scenario's place in the full list, so that a run of a few scenarios
  # sees the data sets of the full run.
  seed <- as.integer(args$seed) * 1e6 + match(scenario, split(all_scenarios)) * 1e4 + d * 1e3 + set
  set.seed(seed)
  s <- simulate(scenario, n, d)
  out <- list()
  for (m in methods) {
    set.seed(seed + 7L)
    started <- proc.time()[["elapsed"]]
    res <- study_methods[[m]](s$x, s$y, s$z)
    seconds <- proc.time()[["elapsed"]] - started
    p_swapped <- NA
    if (swap) {
      set.seed(seed + 7L)
      p_swapped <- study_methods[[m]](s$y, s$x, s$z)$p.value
    }
    out[[m]] <- c(p = res$p.value, p_swapped = p_swapped, ess = stats::median(res$ess),
                  inf = mean(!is.finite(res$bandwidth)), warned = res$warned, seconds = seconds,
                  spread = if (is.null(res$spread)) NA else res$spread,
                  interactions = if (is.null(res$interactions)) NA else res$interactions)
  }
  if (use_gcm) out$gcm <- c(p = gcm_p_value(s$x, s$y, s$z), p_swapped = NA, ess = NA, inf = NA, warned = NA,
                            seconds = NA, spread = NA, interactions = NA)
  out
}

for (scenario in scenarios) {
  for (d in dims) {
    if (scenario == "null_product_step" && d < 2L) next
    started <- Sys.time()
    runs <- parallel::mclapply(seq_len(sets), function(i) one_set(scenario, d, i), mc.cores = cores)
    failed <- vapply(runs, inherits, logical(1), "try-error")
    if (any(failed)) stop(runs[[which(failed)[1L]]])
    seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    rows <- lapply(names(runs[[1L]]), function(m) {
      v <- do.call(rbind, lapply(runs, `[[`, m))
      rate <- mean(v[, "p"] <= 0.05)
      data.frame(n = n, d = d, scenario = scenario, method = m, sets = sets, reject = rate,
                 mcse = round(sqrt(rate * (1 - rate) / sets), 4),
                 agree_swapped = if (swap) mean((v[, "p"] <= 0.05) == (v[, "p_swapped"] <= 0.05)) else NA,
                 ess_median = stats::median(v[, "ess"]), inf_share = mean(v[, "inf"]),
                 warned = mean(v[, "warned"]), seconds_per_set = round(mean(v[, "seconds"]), 3),
                 spread_q = paste(round(stats::quantile(v[, "spread"], c(0.1, 0.5, 0.9), na.rm = TRUE), 2),
                                  collapse = "/"),
                 interactions_q = paste(round(stats::quantile(v[, "interactions"], c(0.1, 0.5, 0.9), na.rm = TRUE),
                                              3), collapse = "/"),
                 cell_seconds = round(seconds))
    })
    cell <- do.call(rbind, rows)
    print(cell, row.names = FALSE, digits = 3)
    utils::write.table(cell, args$out, sep = ",", row.names = FALSE, append = file.exists(args$out),
                       col.names = !file.exists(args$out))
  }
}
