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
    expect_s3_class(tidied, c("tavik_tidy", "data.frame"), exact = TRUE)
    expect_identical(nrow(tidied), 1L, label = label)
    expect_setequal(names(tidied), c("estimate", "n", "method", case[[2]]))
    expect_identical(tidied$method, case[[3]], label = label)
    expect_identical(tidied$n, res$n, label = label)
    is_test <- inherits(res, "htest")
    expect_identical(tidied$estimate, unname(if (is_test) res$estimate else res$statistic), label = label)
    if (is_test) {
      expect_identical(as.data.frame(tidied)[c("statistic", "p.value", "parameter")],
                       data.frame(statistic = unname(res$statistic), p.value = res$p.value,
                                  parameter = unname(res$parameter)))
    }
    h <- unlist(tidied[grep("^bandwidth", names(tidied))], use.names = FALSE)
    # (The test on regression residuals: NA per column where cross-validated.)
    want <- if (length(res$bandwidth)) unname(res$bandwidth) else rep(NA_real_, max(1L, length(res$regression$metric)))
    expect_identical(h, want, label = label)
  }
})

test_that("tidy() results of every kind and shape bind into one data frame", {
  skip_if_not_installed("generics")
  results <- small_fixture(list(cdcor(xt, yt, zt[, 1]), cdcor(xt, yt), cdcor(xt, yt, zt, bandwidth = c(0.5, Inf)),
                                cdcov_test(xt, yt, zt, replicates = 9), cdcov_test(xt, yt, replicates = 9),
                                cdcov_test(xt, yt, cbind(a = zt[, 1], c = zt[, 2]), replicates = 9)))
  rows <- lapply(results, generics::tidy)
  for (bound in list(do.call(rbind, rows), rbind(rows[[1]], rows[[2]], rows[[3]], rows[[4]], rows[[5]], rows[[6]]))) {
    expect_s3_class(bound, c("tavik_tidy", "data.frame"), exact = TRUE)
    expect_identical(names(bound), c("estimate", "statistic", "p.value", "parameter", "n", "bandwidth",
                                     "bandwidth.a", "bandwidth.b", "bandwidth.c", "method", "alternative"))
    expect_identical(rownames(bound), as.character(1:6))
    # Each row holds its result's values, NA in the columns it lacks.
    for (i in seq_along(rows)) {
      own <- as.data.frame(rows[[i]])
      got <- as.data.frame(bound)[i, , drop = FALSE]
      rownames(got) <- NULL
      expect_identical(got[names(own)], own, label = paste("row", i))
      expect_true(all(is.na(got[setdiff(names(bound), names(own))])), label = paste("row", i))
    }
  }
  # A plain data frame of the same columns binds to them as well.
  plain <- rbind(rows[[1]], as.data.frame(rows[[2]]))
  expect_identical(plain$method, c("Conditional distance correlation", "Distance correlation"))
})
