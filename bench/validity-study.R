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
# Methods: the names of study_methods below. Every method sees the same
# data sets. The full study (n = 100, 200, 500; d = 1, 3, 5, 8; 200 data sets
# per null cell) takes many hours on two cores; `bench/README.md` gives the
# smaller configuration that runs within the hour.
suppressPackageStartupMessages(library(tavik))

args <- list(n = "200", d = "1,3,5,8", sets = "200", replicates = "99",
             scenarios = paste("null_heavy,null_skewed,null_hetero,null_product_step,null_step,null_equicorr",
                               "null_mixed,null_sparse,null_sum_curve,alt_linear,alt_local,alt_variance",
                               "alt_sign", sep = ","),
             methods = "default,local", gcm = "TRUE", cores = "2", out = "validity-study.csv", seed = "1",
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
    matrix(stats::rnorm(n * d), n, d))
  z <- matrix(z, n, d)
  colnames(z) <- paste0("z", seq_len(d))
  z
}

# Each scenario: the kind of z and the means and spreads of x and y given z;
# x = mx + sx * e1, y = my + sy * e2 under the nulls, with e1 and e2
# independent standard normal noises; the alternatives make e2 depend on e1.
scenario_z <- c(null_heavy = "heavy", null_skewed = "skewed", null_equicorr = "equicorr",
                null_mixed = "mixed")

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
    {
      # The alternatives: smooth additive means in normal z.
      mx <- rowSums(sin(z)) / root
      my <- rowSums(z + z^2 / 4) / root
    })
  y_noise <- switch(scenario,
    alt_linear = 0.25 * e1 + sqrt(1 - 0.25^2) * e2,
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

# The residual test, assembled from the package's pieces: normal scores of
# z, local linear residuals of x and y, the kernel's bandwidths, and the
# statistic with the given weights of the local values. Options (a method
# named "resid:w=unif:rf=0.5:..."): w, the weights of the local values (f4,
# the fourth power of the density, or unif); rf, the factor on the
# regression's cross-validated bandwidths; loo, leave-one-out residuals;
# tb, the kernel's bandwidths (dens: cross-validated for the residuals'
# distributions; reg: the smaller of the two regressions' in each column);
# tf, the factor on them.
residual_test <- function(x, y, z, options) {
  o <- list(w = "f4", rf = "1", loo = "1", tb = "dens", tf = "1", sc = "0", se = "1", tw = "0")
  for (kv in strsplit(options, "=", fixed = TRUE)) o[[kv[1L]]] <- kv[2L]
  u <- tavik:::normal_scores(z)
  X <- matrix(x)
  Y <- matrix(y)
  ns <- asNamespace("tavik")
  unlockBinding("cv_elimination_se", ns)
  assign("cv_elimination_se", as.numeric(o$se), envir = ns)
  hx <- tavik:::regression_bandwidth(X, u, 1L)
  hy <- tavik:::regression_bandwidth(Y, u, 1L)
  loo <- o$loo == "1"
  ex <- tavik:::regression_residuals(X, u, hx * as.numeric(o$rf), 1L, loo)
  ey <- tavik:::regression_residuals(Y, u, hy * as.numeric(o$rf), 1L, loo)
  # The regression bandwidths of what is left in the residuals.
  rx <- ry <- NULL
  if (o$tw == "1" || o$tb %in% c("rres", "minr")) {
    rx <- tavik:::regression_bandwidth(ex, u, 1L)
    ry <- tavik:::regression_bandwidth(ey, u, 1L)
    if (o$tw == "1") {
      ex <- tavik:::regression_residuals(ex, u, rx, 1L, loo)
      ey <- tavik:::regression_residuals(ey, u, ry, 1L, loo)
    }
  }
  if (o$sc == "1") {
    # Divided by the local scale: the leave-one-out local mean of the squared
    # residuals (local constant, bandwidths by cross-validation).
    standardise <- function(e) {
      e2 <- matrix(rowSums(e^2))
      none <- u[, 0L, drop = FALSE]
      hs <- search_scale(e2)
      used <- is.finite(hs)
      kernel <- sweep(u[, used, drop = FALSE], 2L, hs[used], "/")
      s2 <- tavik:::local_linear_fit_native(kernel, none, e2, 1e-6, TRUE, 1L)
      e / sqrt(pmax(s2, 1e-3 * mean(e2)))
    }
    search_scale <- function(e2) {
      none <- u[, 0L, drop = FALSE]
      tavik:::search_bandwidths(u, function(us, theta) {
        res <- tavik:::local_linear_cv_native(sweep(us, 2L, exp(theta), "/"), none, e2, 1e-6, 1L)
        list(value = -res$value, gradient = -res$gradient, terms = -res$terms)
      })
    }
    ex <- standardise(ex)
    ey <- standardise(ey)
  }
  h <- if (o$tb == "dens") {
    as.vector(tavik:::cv_bandwidth(list(list(data = ex, is_distance = FALSE),
                                        list(data = ey, is_distance = FALSE)), u, 1L))
  } else if (o$tb == "reg") {
    pmin(hx, hy)
  } else if (o$tb == "rres") {
    pmin(rx, ry)
  } else if (o$tb == "minr") {
    pmin(rx, ry, as.vector(tavik:::cv_bandwidth(list(list(data = ex, is_distance = FALSE),
                                                     list(data = ey, is_distance = FALSE)), u, 1L)))
  } else {
    pmin(hx, hy, as.vector(tavik:::cv_bandwidth(list(list(data = ex, is_distance = FALSE),
                                                     list(data = ey, is_distance = FALSE)), u, 1L)))
  }
  h <- h * as.numeric(o$tf)
  used <- is.finite(h)
  zk <- sweep(u[, used, drop = FALSE], 2L, h[used], "/")
  weights <- switch(o$w, f4 = NULL, unif = rep(1, length(x)))
  res <- tavik:::test_native_replicates(ex, ey, zk, 1, replicates, 1L, FALSE, FALSE, 1, 0L, TRUE, weights)
  ess <- tavik:::effective_observations(u, h)
  list(p.value = (1 + sum(res$bootstrap >= res$statistic)) / (1 + replicates), bandwidth = h, ess = ess,
       warned = FALSE)
}

# Blocks of about `size` observations that lie close in the scaled columns
# `v` (n by q): the widest column is cut at its median, recursively (a k-d
# tree). A list of index vectors.
kd_blocks <- function(v, size) {
  cut <- function(index) {
    if (length(index) <= size || ncol(v) == 0L) return(list(index))
    spread <- apply(v[index, , drop = FALSE], 2L, function(c) diff(range(c)))
    k <- which.max(spread)
    if (spread[k] == 0) return(list(index))
    o <- index[order(v[index, k])]
    half <- length(o) %/% 2L
    c(cut(o[seq_len(half)]), cut(o[-seq_len(half)]))
  }
  cut(seq_len(nrow(v)))
}

# The residual test with the squared distance covariance of the residuals
# (global, O(n^2)) and permutations of x's residuals within blocks of
# neighbours in z. Options as residual_test(), and m, the block size.
block_test <- function(x, y, z, options) {
  o <- list(rf = "0.5", loo = "0", sc = "1", m = "10", met = "all", tr = "0", gam = "0", pen = "2", ns = "0")
  for (kv in strsplit(options, "=", fixed = TRUE)) o[[kv[1L]]] <- kv[2L]
  n <- length(x)
  u <- tavik:::normal_scores(z)
  X <- matrix(x)
  Y <- matrix(y)
  if (o$gam == "1") {
    # An additive fit first (mgcv), then the local linear fit of what is left.
    d <- as.data.frame(u)
    names(d) <- paste0("u", seq_len(ncol(u)))
    terms <- vapply(names(d), function(v) {
      values <- length(unique(d[[v]]))
      if (values <= 3L) v else sprintf("s(%s, k = %d)", v, min(10L, values - 1L))
    }, character(1))
    rhs <- paste(terms, collapse = " + ")
    X <- matrix(stats::residuals(mgcv::gam(stats::as.formula(paste("r ~", rhs)), data = cbind(d, r = x),
                                           method = "REML")))
    Y <- matrix(stats::residuals(mgcv::gam(stats::as.formula(paste("r ~", rhs)), data = cbind(d, r = y),
                                           method = "REML")))
  }
  hx <- tavik:::regression_bandwidth(X, u, 1L)
  hy <- tavik:::regression_bandwidth(Y, u, 1L)
  loo <- o$loo == "1"
  ex <- tavik:::regression_residuals(X, u, hx * as.numeric(o$rf), 1L, loo)
  ey <- tavik:::regression_residuals(Y, u, hy * as.numeric(o$rf), 1L, loo)
  if (o$tr != "0") {
    tree <- function(r) {
      df <- data.frame(r = as.vector(r), u)
      t <- rpart::rpart(r ~ ., data = df, control = rpart::rpart.control(cp = 0.001, xval = 10, minbucket = 10))
      cpt <- t$cptable
      t <- rpart::prune(t, cp = cpt[which.min(cpt[, "xerror"]), "CP"])
      r - stats::predict(t)
    }
    if (o$tr == "bic") tree <- function(r) {
      df <- data.frame(r = as.vector(r), u)
      t <- rpart::rpart(r ~ ., data = df, control = rpart::rpart.control(cp = 0.001, xval = 0, minbucket = 10))
      cpt <- t$cptable
      bic <- n * log(cpt[, "rel error"]) + as.numeric(o$pen) * log(n) * cpt[, "nsplit"]
      t <- rpart::prune(t, cp = cpt[which.min(bic), "CP"])
      r - stats::predict(t)
    }
    ex <- matrix(tree(ex))
    ey <- matrix(tree(ey))
  }
  hs <- list()
  if (o$sc == "1") {
    none <- u[, 0L, drop = FALSE]
    standardise <- function(e) {
      e2 <- matrix(rowSums(e^2))
      h <- tavik:::search_bandwidths(u, function(us, theta) {
        res <- tavik:::local_linear_cv_native(sweep(us, 2L, exp(theta), "/"), none, e2, 1e-6, 1L)
        list(value = -res$value, gradient = -res$gradient, terms = -res$terms)
      })
      used <- is.finite(h)
      s2 <- tavik:::local_linear_fit_native(sweep(u[, used, drop = FALSE], 2L, h[used], "/"), none, e2, 1e-6,
                                            TRUE, 1L)
      list(e = e / sqrt(pmax(s2, 1e-3 * mean(e2))), h = h)
    }
    sx <- standardise(ex)
    sy <- standardise(ey)
    ex <- sx$e
    ey <- sy$e
    if (o$ns == "1") {
      ex <- tavik:::normal_scores(matrix(ex))
      ey <- tavik:::normal_scores(matrix(ey))
    }
    hs <- list(sx$h, sy$h)
  }
  h <- if (o$met == "all") do.call(pmin, c(list(hx, hy), hs)) else pmin(hx, hy)
  if (o$met == "own") {
    # The metric of each variable's own conditional distribution; permute the
    # one that varies with fewer columns of z, or more smoothly.
    own <- list(pmin(hx, if (length(hs)) hs[[1L]] else Inf), pmin(hy, if (length(hs)) hs[[2L]] else Inf))
    score <- vapply(own, function(b) sum(is.finite(b)) * 1e6 - sum(log(b[is.finite(b)])), numeric(1))
    if (score[2L] < score[1L]) {
      swapped <- ex
      ex <- ey
      ey <- swapped
      h <- own[[2L]]
    } else {
      h <- own[[1L]]
    }
  }
  used <- is.finite(h)
  v <- sweep(u[, used, drop = FALSE], 2L, h[used], "/")
  blocks <- kd_blocks(v, as.integer(o$m))
  perms <- vapply(seq_len(replicates), function(r) {
    p <- seq_len(n)
    for (b in blocks) if (length(b) > 1L) p[b] <- b[sample.int(length(b))]
    p
  }, integer(n))
  res <- tavik:::independence_native(ex, ey, matrix(perms, n), 1L, FALSE, FALSE, 1)
  list(p.value = (1 + sum(res$bootstrap >= res$statistic)) / (1 + replicates), bandwidth = h,
       ess = rep(mean(lengths(blocks)), n), warned = FALSE)
}

# A test of the package with the warning of invalidity counted.
package_test <- function(x, y, z, ...) {
  warned <- FALSE
  res <- withCallingHandlers(cdcov_test(x, y, z, replicates = replicates, threads = 1, ...),
                             tavik_few_neighbours_warning = function(w) {
                               warned <<- TRUE
                               invokeRestart("muffleWarning")
                             })
  ess <- if (is.null(res$effective_observations)) mean(res$regression$blocks) else res$effective_observations
  list(p.value = res$p.value, bandwidth = res$bandwidth, ess = ess, warned = warned,
       spread = if (is.null(res$regression)) NA else res$regression$spread)
}

study_methods <- list(
  default = function(x, y, z) package_test(x, y, z),
  local = function(x, y, z) package_test(x, y, z, adjust = "none"))
for (m in grep("^block", methods, value = TRUE)) {
  local({
    options <- strsplit(sub("^block:?", "", m), ":", fixed = TRUE)[[1L]]
    study_methods[[m]] <<- function(x, y, z) block_test(x, y, z, options)
  })
}
for (m in grep("^resid:", methods, value = TRUE)) {
  local({
    options <- strsplit(sub("^resid:", "", m), ":", fixed = TRUE)[[1L]]
    study_methods[[m]] <<- function(x, y, z) residual_test(x, y, z, options)
  })
}

one_set <- function(scenario, d, set) {
  seed <- as.integer(args$seed) * 1e6 + match(scenario, scenarios) * 1e4 + d * 1e3 + set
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
                  spread = if (is.null(res$spread)) NA else res$spread)
  }
  if (use_gcm) out$gcm <- c(p = gcm_p_value(s$x, s$y, s$z), p_swapped = NA, ess = NA, inf = NA, warned = NA,
                            seconds = NA, spread = NA)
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
                 cell_seconds = round(seconds))
    })
    cell <- do.call(rbind, rows)
    print(cell, row.names = FALSE, digits = 3)
    utils::write.table(cell, args$out, sep = ",", row.names = FALSE, append = file.exists(args$out),
                       col.names = !file.exists(args$out))
  }
}
