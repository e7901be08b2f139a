# tidy() of the results, through the generics package (suggested only).

set.seed(31)
n <- 40
zt <- cbind(a = rnorm(n), b = rnorm(n))
xt <- zt[, 1] + rnorm(n, sd = 0.5)
yt <- zt[, 1]^2 + rnorm(n, sd = 0.5)

test_that("tidy() gives one row with the values of the result, for every kind of result", {
  skip_if_not_installed("generics")
  cases <- list(
    # the call, the columns expected beyond estimate and n, the method
    list(quote(cdcor(xt, yt, zt[, 1])), "bandwidth", "Conditional distance correlation"),
    list(quote(cdcor(xt, yt)), "bandwidth", "Distance correlation"),
    list(quote(cdcor(xt, yt, zt, bandwidth = c(0.5, Inf))), c("bandwidth.a", "bandwidth.b"),
         "Conditional distance correlation"),
    list(quote(cdcov_test(xt, yt, zt[, 1], replicates = 9, adjust = "none")),
         c("statistic", "p.value", "parameter", "bandwidth", "alternative"),
         "Conditional distance covariance test of conditional independence"),
    list(quote(cdcov_test(xt, yt, zt, replicates = 9)),
         c("statistic", "p.value", "parameter", "bandwidth.a", "bandwidth.b", "alternative"),
         "Distance covariance test of conditional independence on regression residuals"),
    list(quote(cdcov_test(xt, yt, replicates = 9)),
         c("statistic", "p.value", "parameter", "bandwidth", "alternative"),
         "Distance covariance permutation test of independence")
  )
  for (case in cases) {
    res <- suppressWarnings(eval(case[[1]]))
    tidied <- generics::tidy(res)
    label <- deparse1(case[[1]])
    expect_s3_class(tidied, "data.frame", exact = TRUE)
    expect_identical(nrow(tidied), 1L, label = label)
    expect_setequal(names(tidied), c("estimate", "n", "method", case[[2]]))
    expect_identical(tidied$method, case[[3]], label = label)
    expect_identical(tidied$n, res$n, label = label)
    is_test <- inherits(res, "htest")
    expect_identical(tidied$estimate, unname(if (is_test) res$estimate else res$statistic), label = label)
    if (is_test) {
      expect_identical(tidied[c("statistic", "p.value", "parameter")],
                       data.frame(statistic = unname(res$statistic), p.value = res$p.value,
                                  parameter = unname(res$parameter)))
    }
    h <- unlist(tidied[grep("^bandwidth", names(tidied))], use.names = FALSE)
    expect_identical(h, if (length(res$bandwidth)) unname(res$bandwidth) else NA_real_, label = label)
  }
  # Results of several calls bind into one data frame.
  both <- rbind(generics::tidy(cdcor(xt, yt, zt[, 1])), generics::tidy(cdcor(xt, yt)))
  expect_identical(nrow(both), 2L)
})
