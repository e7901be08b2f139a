# The default test with z: regression residuals of x and y on the normal
# scores of z, their squared distance covariance, and permutations within
# blocks of z (R/regression.R, R/regression_test.R, core/local_linear.h).

# The local linear fit at observation i, literally: weighted least squares on
# (1, v - v_i) with the ridge on the slopes, without or with i itself.
literal_local_linear <- function(u, v, x, ridge, leave_out) {
  n <- nrow(x)
  fit <- matrix(0, n, ncol(x))
  for (i in seq_len(n)) {
    w <- exp(-0.5 * rowSums(sweep(u, 2L, u[i, ])^2))
    if (leave_out) w[i] <- 0
    a <- cbind(1, sweep(v, 2L, v[i, ]))
    s <- crossprod(a * w, a)
    if (ncol(v)) s[-1L, -1L] <- s[-1L, -1L] + diag(ridge * sum(w), ncol(v))
    fit[i, ] <- solve(s, crossprod(a * w, x))[1L, ]
  }
  fit
}

test_that("the local linear fit and its criterion follow the literal weighted least squares", {
  set.seed(11)
  n <- 45
  z <- matrix(rnorm(3 * n), n)
  x <- cbind(sin(z[, 1]) + z[, 2] * z[, 3] + rnorm(n, sd = 0.3), rnorm(n))
  ridge <- 1e-6
  cases <- list(list(h = c(0.7, 1.2, Inf)), list(h = c(Inf, Inf, Inf)), list(h = c(0.05, 0.3, 2)))
  for (case in cases) {
    used <- is.finite(case$h)
    u <- sweep(z[, used, drop = FALSE], 2L, case$h[used], "/")
    for (leave_out in c(FALSE, TRUE)) {
      want <- literal_local_linear(u, z, x, ridge, leave_out)
      got1 <- tavik:::local_linear_fit_native(u, z, x, ridge, leave_out, 1L)
      got2 <- tavik:::local_linear_fit_native(u, z, x, ridge, leave_out, 2L)
      expect_equal(got1, want, tolerance = 1e-9)
      expect_identical(got2, got1)
    }
    cv <- tavik:::local_linear_cv_native(u, z, x, ridge, 2L)
    expect_equal(cv$value, mean(rowSums((x - literal_local_linear(u, z, x, ridge, TRUE))^2)), tolerance = 1e-10)
    expect_equal(cv$terms, rowSums((x - literal_local_linear(u, z, x, ridge, TRUE))^2), tolerance = 1e-10)
    # The gradient in log h, against central differences of the literal criterion.
    for (k in which(used)) {
      at <- function(step) {
        h <- case$h
        h[k] <- h[k] * exp(step)
        uk <- sweep(z[, used, drop = FALSE], 2L, h[used], "/")
        mean(rowSums((x - literal_local_linear(uk, z, x, ridge, TRUE))^2))
      }
      numeric <- (at(1e-5) - at(-1e-5)) / 2e-5
      expect_equal(cv$gradient[match(k, which(used))], numeric, tolerance = 1e-5)
    }
  }
  # No kernel column and no line column: the mean of the others.
  loo <- tavik:::local_linear_fit_native(z[, 0L, drop = FALSE], z[, 0L, drop = FALSE], x[, 1, drop = FALSE], ridge,
                                         TRUE, 1L)
  expect_equal(as.vector(loo), (sum(x[, 1]) - x[, 1]) / (n - 1))
})

test_that("the local stage widens a fit that spends more than half the observations", {
  set.seed(8)
  n <- 40
  u <- matrix(rnorm(2 * n), n)
  r <- matrix(rnorm(n))
  # Bandwidths this small nearly interpolate: the fit spends 39, 34 and 20
  # of the 40 observations at 0.5, 1 and 2 times h, and 11 at 4 times h.
  h <- c(0.2, 0.2)
  factors <- 0.5 * 2^(0:4)
  df <- vapply(factors, function(f) {
    inside <- tavik:::regression_residuals(r, u, h * f, 1L)
    outside <- tavik:::regression_residuals(r, u, h * f, 1L, leave_out = TRUE)
    sum(1 - inside / outside)
  }, numeric(1))
  first <- which(df <= n / 2)[1L]
  expect_identical(first, 4L)
  expect_identical(tavik:::local_stage(r, u, h, 1L), tavik:::regression_residuals(r, u, h * factors[first], 1L))
  # Bandwidths the user gave are used as they are.
  expect_identical(tavik:::local_stage(r, u, h, 1L, widen = FALSE), tavik:::regression_residuals(r, u, h * 0.5, 1L))
})

test_that("block permutations are drawn as sample.int() draws each block's order", {
  blocks <- list(c(3L, 7L, 1L), 5L, c(2L, 4L, 6L, 8L))
  set.seed(4)
  got <- tavik:::draw_block_permutations(blocks, 25L)
  after <- .Random.seed
  set.seed(4)
  want <- vapply(seq_len(25L), function(r) {
    p <- seq_len(8L)
    for (b in blocks) p[b] <- b[sample.int(length(b))]
    p
  }, integer(8))
  expect_identical(got, want)
  expect_identical(after, .Random.seed)
  expect_error(tavik:::draw_block_permutations(list(1:2, 2:3), 1L), "each of 1..n once")
})

test_that("blocks hold at most ten observations each, close in the columns that vary", {
  set.seed(5)
  u <- cbind(rnorm(203), rnorm(203))
  blocks <- tavik:::permutation_blocks(u, c(0.3, Inf))
  expect_setequal(unlist(blocks), seq_len(203))
  expect_true(all(lengths(blocks) <= 10L & lengths(blocks) >= 5L))
  # Only the first column: the blocks are runs of its order.
  first <- vapply(blocks, function(b) min(u[b, 1]), numeric(1))
  last <- vapply(blocks, function(b) max(u[b, 1]), numeric(1))
  expect_true(all(head(sort(last), -1L) < tail(sort(first), -1L)))
  expect_identical(tavik:::permutation_blocks(u, c(Inf, Inf)), list(seq_len(203)))
  # Tied values, as a discrete column's levels, are never split: a block
  # holds whole groups of them, larger than ten where a group is.
  levels <- matrix(c(rep(1:3, c(30, 7, 23)), 4))
  blocks <- tavik:::permutation_blocks(levels, 1)
  expect_setequal(unlist(blocks), seq_len(61))
  for (b in blocks) expect_true(all(levels[setdiff(seq_len(61), b)] != levels[b[1]]) || length(blocks) == 1L)
  expect_identical(sort(lengths(blocks)), c(1L, 7L, 23L, 30L))
  # Both columns: each cut halves the widest one in units of the metric, so
  # the first cut is at the first column's median where the second is
  # narrow, and at the second's where the metric makes it the wider.
  for (metric in list(c(0.3, 3), c(3, 0.3))) {
    wide <- which.min(metric)
    blocks <- tavik:::permutation_blocks(u, metric)
    lower <- order(u[, wide])[seq_len(101)]
    expect_true(all(vapply(blocks, function(b) all(b %in% lower) || !any(b %in% lower), logical(1))),
                label = paste("metric", deparse1(metric)))
  }
})

regression_fixture <- function(n = 80, seed = 21) {
  set.seed(seed)
  z <- cbind(a = rnorm(n), b = rexp(n))
  x <- sin(z[, 1]) + 0.3 * z[, 2] + rnorm(n, sd = 0.4)
  y <- z[, 1]^2 / 2 + 0.3 * x + rnorm(n, sd = 0.4)
  list(x = x, y = y, z = z)
}

test_that("the test gives the same answer whichever variable is x, and for every thread count", {
  f <- regression_fixture()
  run <- function(x, y, threads, ...) {
    set.seed(9)
    small_fixture(cdcov_test(x, y, f$z, replicates = 49, threads = threads, progress = FALSE, ...))
  }
  one <- run(f$x, f$y, 1)
  for (threads in 1:2) {
    swapped <- run(f$y, f$x, threads)
    for (field in c("statistic", "estimate", "p.value", "bootstrap", "local", "bandwidth")) {
      expect_identical(swapped[[field]], one[[field]], label = field)
    }
  }
  expect_identical(run(f$x, f$y, 2, stop_after = 3)$bootstrap,
                   head(one$bootstrap, length(run(f$x, f$y, 2, stop_after = 3)$bootstrap)))
  expect_identical(one$p.value, (1 + sum(one$bootstrap >= one$statistic)) / 50)
  expect_equal(mean(one$local), unname(one$statistic), tolerance = 1e-12)
  expect_s3_class(one, "htest")
  expect_match(paste(capture.output(print(one)), collapse = "\n"), "permutations of [xy]'s residuals within")
})

test_that("given permutations and weights follow the literal statistic, for every thread count", {
  set.seed(12)
  n <- 37
  x <- matrix(rnorm(2 * n), n)
  y <- matrix(rnorm(n), n)
  z <- matrix(rnorm(2 * n), n) / 0.8
  perms <- cbind(seq_len(n), sample.int(n), rev(seq_len(n)), sample.int(n))
  weights <- runif(n)
  m <- ref_matrices(x, y, z, 1, FALSE, FALSE, 1.5)
  yside <- ref_y_side(m$dy, m$k)
  want <- ref_statistic(m$dx, m$dy, m$k, m$d, yside, weights)
  boot <- vapply(seq_len(ncol(perms)), function(r) {
    i <- perms[, r]
    ref_statistic(m$dx[i, i, drop = FALSE], m$dy, m$k, m$d, yside, weights)$stat
  }, numeric(1))
  set.seed(3)
  before <- .Random.seed
  for (threads in thread_counts) {
    got <- tavik:::test_native_replicates(x, y, z, 1, ncol(perms), threads, FALSE, FALSE, 1.5, 0L, TRUE,
                                          weights, perms)
    expect_identical(got$statistic, want$stat)
    expect_identical(got$local, want$cdc)
    expect_identical(got$local_bound, want$cdc_bound)
    expect_identical(got$statistic_bound, want$stat_bound)
    expect_identical(got$bootstrap, boot)
  }
  # Nothing is drawn when the orders are given.
  expect_identical(.Random.seed, before)
  # The identity order is the observed statistic; early stopping takes a prefix.
  expect_identical(boot[1L], want$stat)
  early <- tavik:::test_native_replicates(x, y, z, 1, ncol(perms), 2L, FALSE, FALSE, 1.5, 1L, TRUE, weights, perms)
  expect_identical(early$bootstrap, boot[seq_along(early$bootstrap)])
  bad <- list(list(perms[-1L, ], "one row per observation"), list(perms[, 1:2], "num_bootstrap columns"),
              list(replace(perms, 1L, 0L), "outside 1..n"), list(replace(perms, 2L, NA_integer_), "outside 1..n"))
  for (case in bad) {
    expect_error(tavik:::test_native_replicates(x, y, z, 1, ncol(perms), 1L, FALSE, FALSE, 1.5, 0L, TRUE, weights,
                                                case[[1]]), case[[2]])
  }
})

test_that("the statistic is the mean local distance covariance of the standardised residuals", {
  f <- regression_fixture(40, 3)
  u <- tavik:::normal_scores(f$z)
  tails <- tavik:::tail_terms(f$z)
  ax <- tavik:::adjusted_sample(list(data = matrix(f$x), is_distance = FALSE), u, 1L, tails = tails)
  ay <- tavik:::adjusted_sample(list(data = matrix(f$y), is_distance = FALSE), u, 1L, tails = tails)
  second <- tavik:::permute_second(ax, ay)
  permuted <- if (second) ay else ax
  kept <- if (second) ax else ay
  m <- ref_matrices(permuted$standardised, kept$standardised, u / tavik:::statistic_bandwidth(40, 2), 1, FALSE,
                    FALSE, 1)
  want <- ref_statistic(m$dx, m$dy, m$k, m$d, ref_y_side(m$dy, m$k), rep(1, 40))
  res <- small_fixture(cdcov_test(f$x, f$y, f$z, replicates = 0, threads = 1))
  expect_identical(unname(res$statistic), want$stat)
  expect_identical(res$local, want$cdc)
  centre <- function(d) d - outer(rowMeans(d), colMeans(d), "+") + mean(d)
  a <- centre(as.matrix(dist(ax$standardised)))
  b <- centre(as.matrix(dist(ay$standardised)))
  expect_equal(unname(res$estimate), mean(a * b) / sqrt(mean(a * a) * mean(b * b)), tolerance = 1e-12)
  expect_true(is.na(res$p.value))
  # The fits draw no random numbers.
  set.seed(1)
  before <- .Random.seed
  tavik:::adjusted_sample(list(data = matrix(f$x), is_distance = FALSE), u, 1L)
  expect_identical(.Random.seed, before)
})

test_that("a dist object of one variable gives the test of the data", {
  f <- regression_fixture(70, 8)
  set.seed(2)
  data <- small_fixture(cdcov_test(f$x, f$y, f$z, replicates = 19, threads = 1))
  set.seed(2)
  distances <- small_fixture(cdcov_test(dist(f$x), f$y, f$z, replicates = 19, threads = 1))
  expect_equal(distances$statistic, data$statistic, tolerance = 1e-8)
  expect_equal(distances$p.value, data$p.value)
})

test_that("adjust = \"none\" is the kernel test", {
  f <- regression_fixture(50, 4)
  set.seed(3)
  kernel <- cdcov_test(f$x, f$y, f$z, replicates = 9, adjust = "none", threads = 1)
  expect_identical(names(kernel$statistic), "T")
  expect_identical(kernel$adjust, "none")
  expect_error(cdcov_test(f$x, f$y, f$z, adjust = "both"), "'adjust' must be", class = "tavik_input_error")
})

test_that("the test warns with few observations for the columns of z, and fewer where they interact", {
  warned <- function(x, y, z) {
    got <- NULL
    res <- withCallingHandlers(cdcov_test(x, y, z, replicates = 0, threads = 1),
                               tavik_few_observations_warning = function(w) {
                                 got <<- conditionMessage(w)
                                 invokeRestart("muffleWarning")
                               })
    list(message = got, x = res$regression$x$interactions, y = res$regression$y$interactions)
  }
  noise <- function(n, d) {
    set.seed(n + d)
    z <- matrix(rnorm(n * d), n)
    list(x = z[, 1] + rnorm(n), y = z[, d] + rnorm(n), z = z)
  }
  # 60 per column and above: silent; one fewer: the warning names the
  # counts. A constant column is not counted.
  cases <- list(list(60, 1, NULL), list(59, 1, "59 observations for 1 column of 'z' (fewer than 60 per column)"),
                list(120, 2, NULL), list(119, 2, "119 observations for 2 columns of 'z' (fewer than 60"),
                list(180, 3, NULL), list(179, 3, "179 observations for 3 columns"))
  for (case in cases) {
    f <- noise(case[[1]], case[[2]])
    got <- warned(f$x, f$y, f$z)
    expect_lt(max(got$x, got$y), 0.1)
    if (is.null(case[[3]])) {
      expect_null(got$message, label = paste(case[[1]], case[[2]]))
    } else {
      expect_match(got$message, case[[3]], fixed = TRUE)
    }
  }
  f <- noise(60, 1)
  expect_null(warned(f$x, f$y, cbind(f$z, 1))$message)
  # Through the formula, the warning names the user's call.
  f <- as.data.frame(noise(59, 1))
  w <- tryCatch(cdcov_test(y ~ x | z, data = f, replicates = 0), tavik_few_observations_warning = identity)
  expect_identical(conditionCall(w), quote(cdcov_test(formula = y ~ x | z, data = f, replicates = 0)))
  # x and y sharing a product of the two columns: the local and tree stages
  # explain much of both, so the test warns below 80 per column too, and
  # not from 80 on.
  product <- function(n) {
    set.seed(3)
    z <- matrix(rnorm(2 * n), n)
    shared <- z[, 1] * z[, 2]
    list(x = shared + rnorm(n, sd = 0.3), y = shared + 0.5 * z[, 1] + rnorm(n, sd = 0.3), z = z)
  }
  f <- product(150)
  got <- warned(f$x, f$y, f$z)
  expect_gt(min(got$x, got$y), 0.25)
  expect_match(got$message, "150 observations for 2 columns of 'z' (fewer than 80 per column) where 'z' acts on",
               fixed = TRUE)
  f <- product(160)
  expect_null(warned(f$x, f$y, f$z)$message)
  # A product in x alone is no structure that both share: no warning.
  f <- product(150)
  f$y <- f$z[, 1] - f$z[, 2] + rnorm(150, sd = 0.3)
  got <- warned(f$x, f$y, f$z)
  expect_lt(got$y, 0.25)
  expect_null(got$message)
  # The kernel test has its own warning and not this one.
  f <- noise(59, 1)
  expect_no_warning(suppressWarnings(cdcov_test(f$x, f$y, f$z, replicates = 0, adjust = "none"),
                                     classes = "tavik_few_neighbours_warning"))
})

test_that("heavy-tailed columns of z get a linear term of their own in the additive fit", {
  set.seed(11)
  n <- 200L
  heavy <- rt(n, df = 2)
  heavy[1] <- 60
  outlier <- rnorm(n)
  outlier[2] <- 12
  z <- cbind(normal = rnorm(n), heavy = heavy, counts = rep(c(0:8, 300), length.out = n), outlier = outlier,
             huge = c(-1e308, 1e308, rnorm(n - 2, sd = 0.3)))
  tails <- tavik:::tail_terms(z)
  # Only the continuous columns beyond twice a normal sample's reach; the
  # counts have too few values, and the huge column's scaled values would
  # overflow.
  expect_identical(attr(tails, "columns"), c(2L, 4L))
  expect_identical(dim(tails), c(n, 2L))
  expect_equal(tails[, 1], (heavy - median(heavy)) / (IQR(heavy) / (2 * qnorm(0.75))))
  expect_identical(dim(tavik:::tail_terms(z[, c(1, 3)])), c(n, 0L))
  # x linear in the heavy column: the smooths of its normal scores miss the
  # extremes, the linear term does not.
  x <- 2 * heavy + rnorm(n, sd = 0.1)
  u <- tavik:::normal_scores(z[, 1:2])
  with <- tavik:::additive_residuals(matrix(x), u, tavik:::tail_terms(z[, 1:2]))
  without <- tavik:::additive_residuals(matrix(x), u)
  expect_lt(sum(with^2), 0.02 * n)
  expect_gt(sum(without^2), 10 * sum(with^2))
  res <- small_fixture(cdcov_test(x, rnorm(n), z[, 1:2], replicates = 0, threads = 1))
  expect_identical(res$regression$tails, 2L)
})

test_that("the test does not depend on the units, signs or representation of x and y", {
  set.seed(11)
  n <- 120
  z <- rnorm(n)
  x <- sin(2 * z) + 0.5 * rnorm(n)
  y <- z^2 + 0.5 * rnorm(n)
  run <- function(a, b) {
    set.seed(5)
    res <- cdcov_test(a, b, z, replicates = 49, threads = 2)
    list(p = res$p.value, permuted = res$regression$permuted, h = res$regression$y$regression)
  }
  base <- run(x, y)
  for (s in c(1 / 7, 1000, 1e-6)) {
    expect_equal(run(x, y * s), base, tolerance = 1e-6, label = paste("y times", s))
  }
  # Neither variable explained by z: the permuted one is chosen by the
  # last tie-break, which must not see a sign or a representation.
  w <- rnorm(n)
  v <- rnorm(n)^2
  expect_identical(run(w, v)[c("p", "permuted")], run(-w, v)[c("p", "permuted")])
  expect_identical(run(w, v)$p, run(dist(w), v)$p)
  expect_identical(run(w, v)$p, run(v, w)$p)
})

test_that("x and y wholly explained by z give p = 1 without the few-observations warning", {
  z <- rep(c(0, 1, 2), 15)
  expect_no_warning(res <- cdcov_test(z, 2 * z, z, replicates = 19))
  expect_identical(res$p.value, 1)
})

test_that("the print names x and y as the user did", {
  set.seed(1)
  d <- data.frame(a = rnorm(80), w = rnorm(80))
  d$b <- d$w + 0.2 * rnorm(80)
  out <- capture.output(print(cdcov_test(a ~ b | w, data = d, replicates = 19)))
  expect_true(any(grepl("z explains [0-9]+% of b and [0-9]+% of a", out)))
  expect_true(any(grepl("permutations of (a|b)'s residuals", out)))
  out <- capture.output(print(cdcov_test(d$a, d$b, d$w, replicates = 19)))
  expect_true(any(grepl("of d\\$a and [0-9]+% of d\\$b", out)))
})

test_that("a column gets a tail term from twice a normal sample's largest distance on", {
  # Columns of normal scores with one value moved out to a given multiple of
  # the normal sample's expected largest distance (in the robust units).
  n <- 200
  expected <- stats::qnorm(1 - 0.5 / n)
  column <- function(multiple) {
    v <- stats::qnorm((seq_len(n) - 0.5) / n)
    s <- stats::IQR(v) / (2 * stats::qnorm(0.75))
    v[n] <- stats::median(v) + multiple * expected * s
    v
  }
  z <- cbind(column(1.9), column(2.1), column(2.45), column(3), rep(1:4, n / 4))
  expect_identical(attr(tavik:::tail_terms(z), "columns"), 2:4)
})

test_that("exact zeros are not reported as rounding error", {
  set.seed(3)
  z <- rnorm(60)
  res <- cdcov_test(rep(1, 60), z + rnorm(60), z, adjust = "none", bandwidth = 0.5, replicates = 9)
  expect_identical(res$rounding$unresolved, integer(0))
  expect_true(all(res$local == 0))
  expect_false(any(grepl("rounding bound", capture.output(print(res)))))
})

test_that("the result's bandwidth passed back gives the same test", {
  f <- regression_fixture(n = 120)
  for (bandwidth in list(NULL, 0.6, c(0.5, 0.8), "rule")) {
    set.seed(3)
    res <- cdcov_test(f$x, f$y, f$z, replicates = 19, bandwidth = bandwidth)
    set.seed(3)
    again <- cdcov_test(f$x, f$y, f$z, replicates = 19, bandwidth = res$bandwidth)
    expect_identical(again[c("statistic", "p.value", "bootstrap")], res[c("statistic", "p.value", "bootstrap")],
                     label = deparse1(bandwidth))
    expect_identical(names(res$regression$metric), colnames(f$z))
  }
  expect_null(res$bandwidth <- cdcov_test(f$x, f$y, f$z, replicates = 0)$bandwidth)
})
