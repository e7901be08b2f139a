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
    expr$threads <- threads
    if (identical(expr[[1L]], quote(cdcov_test))) expr$progress <- FALSE
    set.seed(7)
    res <- suppressWarnings(eval(expr, env), classes = "tavik_few_neighbours_warning")
    fields <- c("statistic", "local", "bandwidth", "estimate", "bootstrap", "p.value", "replicates")
    out <- unclass(res)[intersect(fields, names(res))]
    out$after <- .Random.seed
    out
  }
  list(correlation = lapply(problems$correlation, run), test = lapply(problems$test, run))
}
