# Results of fixed problems, recorded once and compared bit for bit ever
# after (test-golden.R): a restructuring of the code must leave every one of
# them unchanged. golden_results() computes them; tools/record-golden.R
# writes them to golden/results.rds. The problems cover the paths of both
# functions: z of one and two columns, numeric, cross-validated and
# infinite bandwidths, distance input, exponents, no z, one call, early
# stopping in one call, batches, and n past the blocks of the native code.
golden_problems <- function() {
  set.seed(2812)
  n <- 40L
  z <- matrix(rnorm(2 * n), n)
  x <- cbind(sin(2 * z[, 1]) + rnorm(n, sd = 0.4), rnorm(n))
  y <- z[, 1]^2 + 0.5 * x[, 1] + rnorm(n, sd = 0.4)
  big <- 130L
  zb <- rnorm(big)
  xb <- zb + rnorm(big)
  yb <- cos(zb) + rnorm(big, sd = 0.3)
  list(
    correlation = list(
      "one z" = quote(cdcor(x, y, z[, 1], bandwidth = 0.7)),
      "two z, distances, exponent 0.5" = quote(cdcor(dist(x), y, z, bandwidth = c(0.5, 1), exponent = 0.5)),
      "one column left out" = quote(cdcor(x, y, z, bandwidth = c(0.6, Inf))),
      "rule bandwidth" = quote(cdcor(x[, 1], y, z)),
      "no z" = quote(cdcor(x, y)),
      "n = 130" = quote(cdcor(xb, yb, zb, bandwidth = 0.4))
    ),
    test = list(
      "one call" = quote(cdcov_test(x, y, z[, 1], bandwidth = 0.6, replicates = 19, adjust = "none")),
      "exponent 1.5, two z" = quote(cdcov_test(x, y, z, bandwidth = c(0.8, 1.2), exponent = 1.5,
                                               replicates = 9, adjust = "none")),
      "early stop in one call" = quote(cdcov_test(x, y, z[, 1], bandwidth = 0.6, replicates = 39,
                                                  stop_after = 3, adjust = "none")),
      "batches" = quote(cdcov_test(x, y, z[, 1], bandwidth = 0.6, replicates = 19, batch_size = 6, adjust = "none")),
      "batches, early stop" = quote(cdcov_test(x, y, z[, 1], bandwidth = 0.6, replicates = 39,
                                               batch_size = 5, stop_after = 2, adjust = "none")),
      "cross-validated bandwidth" = quote(cdcov_test(x[, 1], y, z, replicates = 9, adjust = "none")),
      "no z" = quote(cdcov_test(x, y, replicates = 29)),
      "no z, early stop" = quote(cdcov_test(x, y^2, replicates = 29, stop_after = 2)),
      "n = 130" = quote(cdcov_test(xb, yb, zb, bandwidth = 0.3, replicates = 5, adjust = "none"))
    ),
    data = list(x = x, y = y, z = z, xb = xb, yb = yb, zb = zb)
  )
}

# The recorded fields of each problem at `threads` threads, each test run
# after set.seed(7) under the sequential plan, with the session's
# random-number state afterwards.
golden_results <- function(threads) {
  problems <- golden_problems()
  env <- list2env(problems$data, parent = asNamespace("tavik"))
  run <- function(expr) {
    golden_run(expr, env, threads, "tavik_few_neighbours_warning",
               c("statistic", "local", "bandwidth", "estimate", "bootstrap", "p.value", "replicates"))$out
  }
  list(correlation = lapply(problems$correlation, run), test = lapply(problems$test, run))
}

# One problem `expr` evaluated in `env` at `threads` threads after
# set.seed(7) (a test without progress), the warnings of classes `quiet`
# muffled: list(res, out), `out` its `fields` and the session's
# random-number state afterwards.
golden_run <- function(expr, env, threads, quiet, fields) {
  expr$threads <- threads
  if (identical(expr[[1L]], quote(cdcov_test))) expr$progress <- FALSE
  set.seed(7)
  res <- suppressWarnings(eval(expr, env), classes = quiet)
  out <- unclass(res)[intersect(fields, names(res))]
  out$after <- .Random.seed
  list(res = res, out = out)
}

# The default paths, each as a user calls it (x, y and z alone, or with
# the one option named), below and above each threshold that switches the
# method: the test on regression residuals exact below n = 150 and fast
# from there (with one column; with three its kernel's rank passes n/8 and
# it is exact again), with early stopping and batches on the fast path;
# cdcor() fast from n = 1000, with heavy-tailed z whose isolated
# observations are computed exactly; the kernel test's fast method. Recorded
# by tools/record-golden.R into golden/default-paths.rds. The fits of the
# default test run in mgcv and rpart, so its figures are compared within a
# tolerance (default_paths_tolerance); the others are the package's own
# arithmetic and compared bit for bit.
default_path_problems <- function() {
  set.seed(4711)
  small <- 100L
  zs <- rnorm(small)
  xs <- sin(zs) + rnorm(small, sd = 0.5)
  ys <- zs^2 + rnorm(small, sd = 0.5)
  mid <- 200L
  zm <- matrix(rnorm(3 * mid), mid)
  xm <- zm[, 1] + rnorm(mid)
  ym <- cos(zm[, 1]) + 0.3 * xm + rnorm(mid)
  # Independent of xm given z: early stopping settles these.
  yn <- cos(zm[, 1]) + rnorm(mid)
  # Two columns acting through a product and a step (the local and tree
  # stages, blocks cut in both columns); neither variable on z (the last
  # tie-break of the permuted variable); heavy tails (tail terms).
  xp <- zm[, 1] * zm[, 2] + (zm[, 2] > 0) + rnorm(mid, sd = 0.3)
  yp <- sin(zm[, 1]) + 2 * (zm[, 2] > 0) + zm[, 2] + rnorm(mid, sd = 0.3)
  x0 <- rnorm(mid)
  y0 <- rexp(mid)
  zt <- cbind(rt(mid, 3), rnorm(mid))
  xt <- zt[, 1] + rnorm(mid)
  yt <- zt[, 1] + zt[, 2] + rnorm(mid)
  big <- 1000L
  zl <- rt(big, 2)
  xl <- zl + rnorm(big)
  yl <- sin(zl) + rnorm(big)
  list(
    regression = list(
      "n = 100, exact" = quote(cdcov_test(xs, ys, zs, replicates = 19)),
      "n = 200, fast" = quote(cdcov_test(xm, ym, zm[, 1], replicates = 19)),
      "n = 200, three columns" = quote(cdcov_test(xm, ym, zm, replicates = 9)),
      "n = 200, product and step" = quote(cdcov_test(xp, yp, zm[, 1:2], replicates = 9)),
      "n = 200, neither on z" = quote(cdcov_test(x0, y0, zm[, 1], replicates = 9)),
      "n = 200, heavy tails" = quote(cdcov_test(xt, yt, zt, replicates = 9)),
      "n = 200, fast, early stop" = quote(cdcov_test(xm, yn, zm[, 1], replicates = 99, stop_after = 3)),
      "n = 200, fast, batches, early stop" = quote(cdcov_test(xm, yn, zm[, 1], replicates = 99, batch_size = 10,
                                                              stop_after = 3))
    ),
    own = list(
      "cdcor n = 999, exact" = quote(cdcor(xl[-1], yl[-1], zl[-1])),
      "cdcor n = 1000, fast" = quote(cdcor(xl, yl, zl)),
      "kernel test, fast" = quote(cdcov_test(xm, ym, zm[, 1], adjust = "none", method = "fast", bandwidth = 1.5,
                                             replicates = 19)),
      "kernel test, fast, early stop" = quote(cdcov_test(xm, yn, zm[, 1], adjust = "none", method = "fast",
                                                         bandwidth = 1.5, replicates = 99, stop_after = 2))
    ),
    data = list(xs = xs, ys = ys, zs = zs, xm = xm, ym = ym, yn = yn, zm = zm, xl = xl, yl = yl, zl = zl,
                xp = xp, yp = yp, x0 = x0, y0 = y0, zt = zt, xt = xt, yt = yt)
  )
}

default_path_results <- function(threads) {
  problems <- default_path_problems()
  env <- list2env(problems$data, parent = asNamespace("tavik"))
  run <- function(expr) {
    got <- golden_run(expr, env, threads, c("tavik_few_neighbours_warning", "tavik_few_observations_warning"),
                      c("statistic", "local", "estimate", "bootstrap", "p.value", "replicates"))
    res <- got$res
    out <- got$out
    out$fast <- res$fast[c("used", "rank", "exact")]
    # The default test's choices: the permuted variable, the blocks, the
    # tail terms, and what the fits explain.
    if (!is.null(res$regression)) {
      out$choices <- res$regression[c("permuted", "blocks", "tails")]
      out$shares <- unlist(lapply(res$regression[c("x", "y")], `[`, c("explained", "interactions")))
    }
    out
  }
  list(regression = lapply(problems$regression, run), own = lapply(problems$own, run))
}

# The default test's figures may move with mgcv's and rpart's versions by
# this much (relative); its p-values by a replicate.
default_paths_tolerance <- 1e-6
