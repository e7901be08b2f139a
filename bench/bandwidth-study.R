# The size and power of cdcov_test() under its bandwidth choices, on
# simulated data: rejection rates at the 5% level with their Monte Carlo
# standard errors, and the effective number of observations in the kernel
# neighbourhoods. Not a test: it prints a table (and appends it to a file).
#
#   Rscript bench/bandwidth-study.R [n=200] [d=1,2,3,5] [sets=100]
#     [replicates=199] [scenarios=null_all,null_z1,...] [methods=rule,cv,...]
#     [gcm=TRUE] [cores=2] [out=bandwidth-study.csv]
#
# Methods: "rule" (the undersmoothed normal-reference rule, bandwidth =
# "rule"), "cv" (the package's default: the cross-validated bandwidths times
# its undersmoothing factor), "cvX" with X a number (the cross-validated
# bandwidths times X), and, with gcm=TRUE, the generalised
# covariance measure (products of residuals of additive mgcv fits of X and of
# Y on z) beside them. Every method sees the same data sets.
suppressPackageStartupMessages(library(tavik))

args <- list(n = "200", d = "1,2,3,5", sets = "100", replicates = "199",
             scenarios = "null_all,null_z1,null_corr,null_discrete,alt_linear,alt_variance,alt_nonmono",
             methods = "rule,cv", gcm = "FALSE", cores = "2", out = "bandwidth-study.csv", seed = "1")
for (a in commandArgs(TRUE)) {
  kv <- strsplit(a, "=", fixed = TRUE)[[1L]]
  if (!kv[1L] %in% names(args)) stop("unknown argument ", kv[1L])
  args[[kv[1L]]] <- kv[2L]
}
split <- function(v) strsplit(v, ",", fixed = TRUE)[[1L]]
n <- as.integer(args$n)
dims <- as.integer(split(args$d))
sets <- as.integer(args$sets)
replicates <- as.integer(args$replicates)
scenarios <- split(args$scenarios)
methods <- split(args$methods)
use_gcm <- as.logical(args$gcm)
if (use_gcm) suppressPackageStartupMessages(library(mgcv))
cores <- as.integer(args$cores)

# Z: standard normal columns (equicorrelated 0.5 for null_corr; a first
# column with three levels 0, 1, 2 for null_discrete). X and Y depend on z
# nonlinearly; under the nulls their noises are independent.
simulate <- function(scenario, n, d) {
  z <- matrix(stats::rnorm(n * d), n, d)
  if (scenario == "null_corr" && d > 1L) {
    z <- (z + stats::rnorm(n)) / sqrt(2)
  }
  if (scenario == "null_discrete") z[, 1L] <- sample(0:2, n, replace = TRUE)
  colnames(z) <- paste0("z", seq_len(d))
  e1 <- stats::rnorm(n)
  e2 <- stats::rnorm(n)
  active <- if (scenario == "null_z1") 1L else seq_len(d)
  zs <- z[, active, drop = FALSE]
  mx <- rowSums(sin(1.5 * zs)) / sqrt(length(active))
  my <- rowSums(zs + 0.5 * zs^2) / sqrt(length(active))
  x <- mx + 0.5 * e1
  y <- switch(scenario,
    alt_linear = my + 0.5 * (0.6 * e1 + 0.8 * e2),
    alt_variance = my + 0.5 * e2 * (0.2 + 1.2 * abs(e1)),
    alt_nonmono = my + 0.5 * (0.7 * (e1^2 - 1) / sqrt(2) + 0.7 * e2),
    my + 0.5 * e2)
  list(x = x, y = y, z = z)
}

gcm_p_value <- function(x, y, z) {
  d <- as.data.frame(z)
  terms <- vapply(colnames(z), function(v) {
    if (length(unique(d[[v]])) <= 5L) sprintf("factor(%s)", v) else sprintf("s(%s)", v)
  }, character(1))
  rhs <- paste(terms, collapse = " + ")
  rx <- stats::residuals(mgcv::gam(stats::as.formula(paste("x ~", rhs)), data = cbind(d, x = x)))
  ry <- stats::residuals(mgcv::gam(stats::as.formula(paste("y ~", rhs)), data = cbind(d, y = y)))
  r <- rx * ry
  stat <- sqrt(length(r)) * mean(r) / sqrt(mean(r^2) - mean(r)^2)
  2 * stats::pnorm(-abs(stat))
}

one_set <- function(scenario, d, set) {
  set.seed(as.integer(args$seed) * 1e6 + match(scenario, scenarios) * 1e4 + d * 1e3 + set)
  s <- simulate(scenario, n, d)
  cv <- as.vector(tavik:::cv_bandwidth(list(data = matrix(s$x), is_distance = FALSE), s$z, 1L))
  out <- list()
  for (m in methods) {
    h <- switch(m, rule = "rule", cv = NULL, cv * as.numeric(sub("^cv", "", m)))
    seed <- .Random.seed
    res <- suppressWarnings(cdcov_test(s$x, s$y, s$z, replicates = replicates, bandwidth = h,
                                       threads = 1))
    assign(".Random.seed", seed, envir = globalenv())
    ess <- tavik:::effective_observations(s$z, res$bandwidth)
    out[[m]] <- c(p = res$p.value, ess = stats::median(ess), ess_low = mean(ess < 5),
                  ess_weighted = sum(attr(ess, "weight") * ess), inf = mean(!is.finite(res$bandwidth)))
  }
  if (use_gcm) out$gcm <- c(p = gcm_p_value(s$x, s$y, s$z), ess = NA, ess_low = NA, ess_weighted = NA,
                                inf = NA)
  out
}

rows <- list()
for (scenario in scenarios) {
  for (d in dims) {
    if (scenario %in% c("null_discrete") && d < 1L) next
    started <- Sys.time()
    runs <- parallel::mclapply(seq_len(sets), function(i) one_set(scenario, d, i),
                               mc.cores = cores)
    seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    for (m in names(runs[[1L]])) {
      v <- do.call(rbind, lapply(runs, `[[`, m))
      rate <- mean(v[, "p"] <= 0.05)
      rows[[length(rows) + 1L]] <- data.frame(
        n = n, d = d, scenario = scenario, method = m, sets = sets, reject = rate,
        mcse = sqrt(rate * (1 - rate) / sets), ess_median = stats::median(v[, "ess"]),
        ess_below5 = mean(v[, "ess_low"]), ess_weighted = stats::median(v[, "ess_weighted"]),
        warned = mean(v[, "ess_weighted"] < tavik:::few_effective_observations),
        inf_share = mean(v[, "inf"]),
        seconds = round(seconds, 1))
    }
    cell <- do.call(rbind, rows[(length(rows) - length(runs[[1L]]) + 1L):length(rows)])
    print(cell, row.names = FALSE, digits = 3)
    utils::write.table(cell, args$out, sep = ",", row.names = FALSE, append = file.exists(args$out),
                       col.names = !file.exists(args$out))
  }
}
