# What users read and see of a result: the test's effect size, the prints'
# n and flagged local values, and the plots.

set.seed(27)
n <- 40
z2 <- cbind(a = rnorm(n), b = rnorm(n))
x <- z2[, 1] + rnorm(n, sd = 0.5)
y <- z2[, 1]^2 + rnorm(n, sd = 0.5)
d <- data.frame(x, y, a = z2[, 1], b = z2[, 2])
d$x[c(3, 9)] <- NA

test_that("the test's estimate is cdcor() at the test's bandwidths, on every path", {
  cases <- list(
    # the test call, the cdcor call it must equal (given the test's bandwidths h)
    list(quote(cdcov_test(x, y, z2, replicates = 5, threads = 1, adjust = "none")),
         function(h) cdcor(x, y, z2, bandwidth = h), "conditional dCor^2"),
    list(quote(cdcov_test(x, y, z2, replicates = 5, bandwidth = c(0.4, Inf), exponent = 0.5, adjust = "none")),
         function(h) cdcor(x, y, z2, bandwidth = h, exponent = 0.5), "conditional dCor^2"),
    list(quote(cdcov_test(x, y, z2[, 1], replicates = 6, batch_size = 2, bandwidth = "rule", adjust = "none")),
         function(h) cdcor(x, y, z2[, 1], bandwidth = h), "conditional dCor^2"),
    # Column names partly empty or repeated: the bandwidths' names are those
    # of z, and they make the round trip by position.
    list(quote(cdcov_test(x, y, cbind(a = z2[, 1], z2[, 2] + 0), replicates = 0, adjust = "none")),
         function(h) cdcor(x, y, cbind(a = z2[, 1], z2[, 2] + 0), bandwidth = h), "conditional dCor^2"),
    list(quote(cdcov_test(x, y, cbind(a = z2[, 1], a = z2[, 2]), replicates = 0, bandwidth = "rule",
                          adjust = "none")),
         function(h) cdcor(x, y, cbind(a = z2[, 1], a = z2[, 2]), bandwidth = h), "conditional dCor^2"),
    list(quote(cdcov_test(y ~ x | a + b, data = d, replicates = 0, adjust = "none")),
         function(h) cdcor(y ~ x | a + b, data = d, bandwidth = h), "conditional dCor^2"),
    list(quote(cdcov_test(x, y, replicates = 5)), function(h) cdcor(x, y), "dCor^2"),
    list(quote(cdcov_test(y ~ x, data = d, replicates = 5)), function(h) cdcor(y ~ x, data = d), "dCor^2")
  )
  for (case in cases) {
    res <- suppressWarnings(eval(case[[1]]))
    h <- if (length(res$bandwidth)) res$bandwidth
    want <- suppressWarnings(case[[2]](h))$statistic
    expect_identical(res$estimate, stats::setNames(want, case[[3]]), label = deparse1(case[[1]]))
    expect_true(res$estimate >= 0 && res$estimate <= 1)
  }
})

test_that("cdcov_citest() does not compute the estimate", {
  # The correlation fails while traced: the test pays for it, the CI test not.
  suppressMessages(trace("correlation_of", where = asNamespace("tavik"), print = FALSE,
                         tracer = quote(stop("the estimate was computed"))))
  on.exit(suppressMessages(untrace("correlation_of", where = asNamespace("tavik"))))
  expect_no_error(small_fixture(cdcov_citest(1, 2, 3, list(data = d[-c(3, 9), c("x", "y", "a")], replicates = 9))))
  expect_error(cdcov_test(x, y, z2, replicates = 1, adjust = "none", bandwidth = 1), "the estimate was computed")
})

test_that("the prints show n, the observations removed and the flagged local values", {
  few <- c(0.3, Inf)  # a narrow kernel on a: some neighbourhoods hold few observations
  test <- cdcov_test(y ~ x | a + b, data = d, replicates = 9, bandwidth = few, adjust = "none")
  cor <- cdcor(y ~ x | a + b, data = d, bandwidth = few)
  k <- sum(test$effective_observations < 5)
  expect_gt(k, 0)
  expect_identical(cor$effective_observations, test$effective_observations)
  for (res in list(test, cor)) {
    out <- capture.output(print(res))
    expect_true("n = 38 (2 observations removed by na.action)" %in% out)
    expect_true(sprintf("%d local values rest on fewer than 5 effective observations", k) %in% out)
  }
  expect_true("conditional dCor^2 " %in% capture.output(print(test)))
  plain <- capture.output(print(cdcor(x, y)), print(cdcov_test(x, y, replicates = 3)))
  expect_identical(sum(plain == "n = 40"), 2L)
  expect_false(any(grepl("effective observations", plain)))
})

test_that("the plots are drawn without z, with one or several columns of z and flagged values", {
  pdf(NULL)
  on.exit(grDevices::dev.off())
  results <- small_fixture(list(
    cdcor(x, y), cdcov_test(x, y, replicates = 9),
    cdcor(x, y, z2[, 1]), cdcov_test(x, y, z2[, 1], replicates = 9),
    cdcor(x, y, z2), cdcov_test(x, y, z2, replicates = 9, bandwidth = 1, adjust = "none"),
    cdcor(y ~ x | a + b, data = d, na.action = na.exclude, bandwidth = c(0.3, 0.5)),
    cdcov_test(x, y, z2, replicates = 0, bandwidth = c(0.3, 0.5), adjust = "none"),
    cdcov_test(x, y, z2, replicates = 9), cdcov_test(y ~ x | a, data = d, replicates = 0)
  ))
  for (res in results) expect_no_error(plot(res))
  # Without z the test has only its bootstrap panel.
  expect_error(plot(cdcov_test(x, y, replicates = 3), which = "local"), "no local values")
  expect_error(plot(cdcov_test(x, y, replicates = 0)), "no bootstrap")
  # Several columns: the first principal component of the scaled z.
  expect_equal(abs(tavik:::first_component(z2)), abs(prcomp(z2, scale. = TRUE)$x[, 1]),
               ignore_attr = TRUE)
})

test_that("local values within their rounding bound are reported as 0, and a statistic made of them warns", {
  # Observations 10 bandwidths apart: every neighbour weighs about 1e-22 of
  # the observation itself, and what the sums leave is rounding error, of
  # either sign (-1e-59 where the covariance is 4e-88).
  far <- list(x = c(0.3, -1.2, 0.8, 2.0, -0.5), y = c(1.1, 0.4, -0.7, 0.9, 2.2), z = c(0, 10, 20, 30, 40))
  warned <- function(expr) {
    classes <- character(0)
    value <- withCallingHandlers(expr, warning = function(w) {
      classes <<- c(classes, class(w)[1L])
      invokeRestart("muffleWarning")
    })
    list(value = value, classes = classes)
  }
  for (batch_size in list(NULL, 2L)) {
    got <- warned(with(far, cdcov_test(x, y, z, bandwidth = 1, replicates = 4, batch_size = batch_size,
                                       adjust = "none")))
    expect_true("tavik_rounding_warning" %in% got$classes)
    res <- got$value
    expect_identical(res$local, rep(0, 5))
    expect_identical(res$rounding$unresolved, 1:5)
    expect_false(res$rounding$statistic_resolved)
    out <- capture.output(print(res))
    expect_true("5 local values are below their rounding bound, reported as 0 (isolated in z at these bandwidths)"
                %in% out)
    expect_true(any(startsWith(out, "T is not resolved from rounding error")))
  }
  # Outlying z among ordinary data: only the outliers' values are rounding
  # error, the statistic holds, and the other values are the native ones.
  set.seed(21)
  z <- rnorm(60)
  z[1:3] <- c(8, 12, -9)
  x <- rnorm(60)
  y <- rnorm(60)
  got <- warned(cdcov_test(x, y, z, bandwidth = 0.5, replicates = 0, adjust = "none"))
  expect_false("tavik_rounding_warning" %in% got$classes)
  res <- got$value
  native <- tavik:::test_native(as.matrix(x), as.matrix(y), as.matrix(z / 0.5), 1 / sqrt(2 * pi) / 0.5, 0L, 1L,
                                FALSE, FALSE, 1)
  expect_identical(res$rounding$unresolved, 1:3)
  expect_identical(res$local, c(0, 0, 0, native$local[-(1:3)]))
  expect_identical(unname(res$statistic), native$statistic)
  expect_true(res$rounding$statistic_resolved)
  expect_true("3 local values are below their rounding bound, reported as 0 (isolated in z at these bandwidths)"
              %in% capture.output(print(res)))
  # Ordinary data, by either test, have none; nor has a test without z.
  plain <- list(cdcov_test(x, y, z, replicates = 0, adjust = "none"), cdcov_test(x, y, z, replicates = 0),
                cdcov_test(x[-(1:3)], y[-(1:3)], z[-(1:3)], replicates = 0, bandwidth = 0.2, adjust = "none"))
  for (res in plain) {
    expect_identical(res$rounding$unresolved, integer(0))
    expect_true(res$rounding$statistic_resolved)
    expect_false(any(grepl("rounding", capture.output(print(res)))))
  }
  expect_null(cdcov_test(x, y, replicates = 0)$rounding)
})
