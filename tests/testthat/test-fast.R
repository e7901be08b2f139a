# The fast method: the statistic with a low-rank factorisation of the kernel
# weights, against the exact method, for every thread count.

set.seed(41)
n_fast <- 150
zf <- rnorm(n_fast)
xf <- zf + rnorm(n_fast)
yf <- zf^2 + rnorm(n_fast)

test_that("the fast statistic is the same bits for every thread count and close to the exact one", {
  X <- matrix(xf)
  Y <- cbind(yf, rnorm(n_fast))
  h <- 0.3
  Z <- matrix(zf / h)
  constant <- 1 / (sqrt(2 * pi) * h)
  set.seed(9)
  exact <- tavik:::test_native(X, Y, Z, constant, 6L, 1L, FALSE, FALSE, 1)
  perms <- cbind(seq_len(n_fast), sample.int(n_fast), rev(seq_len(n_fast)))
  weights <- runif(n_fast)
  for (tolerance in c(1e-8, 0)) {
    set.seed(9)
    first <- tavik:::test_native_fast(X, Y, Z, constant, 6L, 1L, FALSE, FALSE, 1, tolerance, n_fast)
    given <- tavik:::test_native_fast(X, Y, Z, constant, 3L, 1L, FALSE, FALSE, 1, tolerance, n_fast, weights, perms)
    for (threads in thread_counts) {
      set.seed(9)
      expect_identical(tavik:::test_native_fast(X, Y, Z, constant, 6L, threads, FALSE, FALSE, 1, tolerance, n_fast),
                       first, label = sprintf("tolerance %g, %d threads", tolerance, threads))
      expect_identical(tavik:::test_native_fast(X, Y, Z, constant, 3L, threads, FALSE, FALSE, 1, tolerance, n_fast,
                                                weights, perms), given)
    }
    # The same draws as the exact method's; the values within the
    # factorisation's error (at full rank, rounding's).
    error <- if (tolerance > 0) 1e-6 else 1e-10
    expect_lt(abs(first$statistic / exact$statistic - 1), error)
    expect_lt(max(abs(first$bootstrap / exact$bootstrap - 1)), error)
    expect_lt(max(abs(first$local - exact$local)) / max(abs(exact$local)), error * 10)
    # Given orders: the identity is the observed statistic with the weights.
    expect_equal(given$bootstrap[1], sum(weights * given$local) / n_fast, tolerance = 1e-12)
    expect_lte(first$rank, n_fast)
  }
  expect_lt(first$rank, n_fast)
  # A factorisation stopped at one column is still a valid, if rougher, kernel.
  coarse <- tavik:::test_native_fast(X, Y, Z, constant, 0L, 2L, FALSE, FALSE, 1, 1e-8, 1L)
  expect_identical(coarse$rank, 1)
  expect_true(is.finite(coarse$statistic))
})

test_that("cdcov_test(method = \"fast\") follows the exact test on both of its forms", {
  for (adjust in c("none", "regression")) {
    # A bandwidth wide enough for a rank below n / 8 (the cross-validated
    # one is near n / 6 at this n).
    bandwidth <- if (adjust == "none") 1
    for (batch_size in list(NULL, 7L)) {
      set.seed(3)
      exact <- suppressWarnings(cdcov_test(xf, yf, zf, replicates = 19, adjust = adjust, batch_size = batch_size,
                                           bandwidth = bandwidth, method = "exact"))
      set.seed(3)
      fast <- suppressWarnings(cdcov_test(xf, yf, zf, replicates = 19, adjust = adjust, method = "fast",
                                          batch_size = batch_size, bandwidth = bandwidth))
      label <- paste(adjust, if (!is.null(batch_size)) "in batches")
      expect_lt(abs(fast$statistic / exact$statistic - 1), 1e-6, label = label)
      expect_identical(fast$p.value, exact$p.value, label = label)
      expect_true(fast$fast$rank >= 1 && fast$fast$rank < n_fast, label = label)
      # At bandwidth 1 the rank (above n/16) pays for the test but not for the
      # correlation: the estimate is the exact one.
      if (adjust == "none") expect_identical(fast$estimate, exact$estimate, label = label)
      expect_true(any(startsWith(capture.output(print(fast)), "fast method: the kernel weights as a factorisation")))
    }
    expect_null(exact$fast)
  }
  # The fast test's estimate is the fast correlation's where that pays (a
  # wide bandwidth keeps its rank small at this n), not the exact one's.
  wide <- cdcor(xf, yf, zf, bandwidth = 3, method = "fast")
  expect_true(wide$fast$used)
  set.seed(3)
  fast <- cdcov_test(xf, yf, zf, replicates = 9, adjust = "none", bandwidth = 3, method = "fast")
  expect_identical(unname(fast$estimate), wide$statistic)
  expect_false(identical(wide$statistic, cdcor(xf, yf, zf, bandwidth = 3, method = "exact")$statistic))
  # Without z the method changes nothing; a bad one is refused.
  set.seed(4)
  plain <- cdcov_test(xf, yf, replicates = 9)
  set.seed(4)
  expect_identical(cdcov_test(xf, yf, replicates = 9, method = "fast")[c("statistic", "p.value")],
                   plain[c("statistic", "p.value")])
  expect_error(cdcov_test(xf, yf, zf, method = "quick"), "'method' must be \"auto\", \"exact\" or \"fast\"",
               class = "tavik_input_error")
})

test_that("the fast method gives way to the exact one where the rank it needs would cost more", {
  z2 <- cbind(zf, rnorm(n_fast))
  set.seed(5)
  exact <- cdcov_test(xf, yf, z2, replicates = 9, adjust = "none")
  set.seed(5)
  fast <- cdcov_test(xf, yf, z2, replicates = 9, adjust = "none", method = "fast")
  expect_identical(fast[c("statistic", "p.value", "bootstrap", "local")],
                   exact[c("statistic", "p.value", "bootstrap", "local")])
  expect_identical(fast$fast[c("rank", "used", "max_rank")], list(rank = NA_integer_, used = FALSE, max_rank = 18L))
  expect_match(paste(capture.output(print(fast)), collapse = " "), "fast method not used: .* rank above +18")
  correlation <- cdcor(xf, yf, z2, method = "fast")
  expect_identical(correlation$local, cdcor(xf, yf, z2)$local)
  expect_false(correlation$fast$used)
  # The rank the plan finds is the rank the computation uses.
  h <- 1
  plan <- tavik:::fast_plan(matrix(zf / h), 1 / (sqrt(2 * pi) * h), n_fast, 1L, "test")
  run <- tavik:::test_native_fast(matrix(xf), matrix(yf), matrix(zf / h), 1 / (sqrt(2 * pi) * h), 0L, 1L, FALSE,
                                  FALSE, 1, tavik:::fast_tolerance, n_fast)
  expect_true(plan$use)
  expect_identical(plan$rank, run$rank)
})

test_that("cdcor(method = \"fast\") is the same for every thread count and close to the exact correlation", {
  # Local values near 0, 1 and in between; a wide bandwidth keeps the rank
  # below n / 16.
  y_dist <- dist(cbind(yf, xf^2))
  for (case in list(list(x = xf, y = yf), list(x = xf, y = y_dist), list(x = xf, y = xf + 1e-3 * yf))) {
    exact <- cdcor(case$x, case$y, zf, bandwidth = 2)
    first <- cdcor(case$x, case$y, zf, bandwidth = 2, method = "fast", threads = 1)
    expect_true(first$fast$used)
    expect_lt(abs(first$statistic - exact$statistic), 1e-7)
    expect_lt(max(abs(first$local - exact$local)), 1e-6)
    for (threads in 2:3) {
      expect_identical(cdcor(case$x, case$y, zf, bandwidth = 2, method = "fast", threads = threads)[
        c("statistic", "local")], first[c("statistic", "local")])
    }
  }
  expect_true(any(startsWith(capture.output(print(first)), "fast method: the kernel weights as a factorisation")))
  # A constant x: no variance anywhere, every local value 0 as for the exact kernel.
  expect_identical(cdcor(rep(1, n_fast), yf, zf, bandwidth = 2, method = "fast")$local, rep(0, n_fast))
  expect_null(cdcor(xf, yf, zf)$fast)
  expect_error(cdcor(xf, yf, zf, method = "slow"), "'method' must be", class = "tavik_input_error")
})

test_that("the default tries the fast method from fast_auto_n on, and says so only where it ran", {
  set.seed(12)
  n <- fast_auto_n[["test"]]
  z <- rnorm(n)
  x <- z + rnorm(n)
  y <- z^2 + rnorm(n)
  # Below fast_auto_n the default is the exact method, bit for bit.
  small <- seq_len(n - 1)
  for (adjust in c("none", "regression")) {
    set.seed(2)
    below <- cdcov_test(x[small], y[small], z[small], replicates = 4, adjust = adjust,
                        bandwidth = if (adjust == "none") 1.5)
    set.seed(2)
    exact <- cdcov_test(x[small], y[small], z[small], replicates = 4, adjust = adjust,
                        bandwidth = if (adjust == "none") 1.5, method = "exact")
    expect_null(below$fast)
    expect_identical(below[c("statistic", "bootstrap", "estimate")], exact[c("statistic", "bootstrap", "estimate")])
  }
  # From fast_auto_n on: the fast method's results, and the print's line.
  for (adjust in c("none", "regression")) {
    set.seed(2)
    auto <- cdcov_test(x, y, z, replicates = 4, adjust = adjust, bandwidth = if (adjust == "none") 1.5)
    set.seed(2)
    fast <- cdcov_test(x, y, z, replicates = 4, adjust = adjust, bandwidth = if (adjust == "none") 1.5,
                       method = "fast")
    set.seed(2)
    exact <- cdcov_test(x, y, z, replicates = 4, adjust = adjust, bandwidth = if (adjust == "none") 1.5,
                        method = "exact")
    expect_identical(auto$fast$chosen, "auto", label = adjust)
    expect_true(auto$fast$used, label = adjust)
    expect_identical(auto[c("statistic", "bootstrap", "estimate")], fast[c("statistic", "bootstrap", "estimate")])
    expect_false(identical(auto$statistic, exact$statistic))
    expect_equal(auto$statistic, exact$statistic, tolerance = 1e-8)
    expect_true(any(grepl(sprintf("^fast method \\(the default from n = %d\\)", n), capture.output(print(auto)))))
  }
  # The correlation from its own threshold on.
  n <- fast_auto_n[["correlation"]]
  z <- rnorm(n)
  x <- z + rnorm(n)
  y <- z^2 + rnorm(n)
  expect_null(cdcor(x[-1], y[-1], z[-1], bandwidth = 0.5)$fast)
  correlation <- cdcor(x, y, z, bandwidth = 0.5)
  expect_identical(correlation$fast$chosen, "auto")
  expect_identical(correlation$statistic, cdcor(x, y, z, bandwidth = 0.5, method = "fast")$statistic)
  expect_true(any(grepl(sprintf("^fast method \\(the default from n = %d\\)", n),
                        capture.output(print(correlation)))))
  # Where the rank would be too high the default is silently exact.
  narrow <- cdcor(x, y, z, bandwidth = 0.01)
  expect_null(narrow$fast)
  expect_identical(narrow$statistic, cdcor(x, y, z, bandwidth = 0.01, method = "exact")$statistic)
  expect_false(any(grepl("fast method", capture.output(print(narrow)))))
})

test_that("the fast correlation and estimate stay within their stated error where z isolates observations", {
  # Heavy tails and points far out: the observations whose true neighbour
  # weights lie below the factorisation's error are computed exactly.
  set.seed(1003)
  n <- 1000
  z <- rnorm(n)
  x <- z + rnorm(n)
  y <- sin(z) + rnorm(n)
  z[1:3] <- c(8, -9, 12)
  set.seed(1)
  zt <- rt(n, 2)
  xt <- zt + rnorm(n)
  cases <- list(isolated = list(x = x, y = y, z = z, bandwidth = 0.3),
                "t(2) z, defaults" = list(x = xt, y = sin(zt) + rnorm(n), z = zt))
  for (name in names(cases)) {
    args <- cases[[name]]
    fast <- do.call(cdcor, c(args, list(method = "fast", threads = 2)))
    exact <- do.call(cdcor, c(args, list(method = "exact", threads = 2)))
    expect_true(fast$fast$used, label = name)
    expect_gt(fast$fast$exact, 0L, label = name)
    expect_true(all(fast$local >= 0 & fast$local <= 1), label = name)
    expect_lte(max(abs(fast$local - exact$local)), fast$fast$max_error, label = name)
    expect_lte(abs(fast$statistic - exact$statistic), fast$fast$max_error, label = name)
    one <- do.call(cdcor, c(args, list(method = "fast", threads = 1)))
    expect_identical(one[c("statistic", "local", "fast")], fast[c("statistic", "local", "fast")], label = name)
  }
  # Where the exact value is 1 or 0 at the isolated points, so is the fast one.
  expect_identical(fast <- cdcor(x, y, z, bandwidth = 0.3)$local[1:3],
                   cdcor(x, y, z, bandwidth = 0.3, method = "exact")$local[1:3])
  expect_match(paste(capture.output(print(cdcor(x, y, z, bandwidth = 0.3))), collapse = " "),
               "within 0.001 of the exact method's, [0-9]+ computed exactly", fixed = FALSE)
  # The kernel test's estimate is that correlation.
  set.seed(2)
  res <- cdcov_test(x, y, z, adjust = "none", bandwidth = 0.3, replicates = 9, method = "fast")
  expect_lte(abs(res$estimate - cdcor(x, y, z, bandwidth = 0.3, method = "exact")$statistic), 1e-3)
  # Its local values at rounding level are 0 on the fast path as on the exact.
  set.seed(2)
  exact <- cdcov_test(x, y, z, adjust = "none", bandwidth = 0.3, replicates = 9, method = "exact")
  expect_identical(res$local[1:3], c(0, 0, 0))
  expect_identical(exact$local[1:3], c(0, 0, 0))
  expect_identical(res$rounding$unresolved, exact$rounding$unresolved)
  # On ordinary data the fast statistic's rounding bound lies far below T
  # (1e-8 of it here; the exact one's 2e-10, since its sums add terms of
  # one sign; counting the weights' error as rounding would give 6e-5).
  set.seed(4)
  zo <- rnorm(1000)
  ordinary <- cdcov_test(zo + rnorm(1000), sin(zo) + rnorm(1000), zo, adjust = "none", bandwidth = 0.6,
                         replicates = 0, method = "fast")
  expect_true(ordinary$fast$used)
  expect_lt(ordinary$rounding$statistic_bound, 1e-6 * abs(ordinary$statistic))
  expect_identical(ordinary$rounding$unresolved, integer(0))
})
