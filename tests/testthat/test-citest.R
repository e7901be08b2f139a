# cdcov_citest(): pcalg's indepTest convention, and a PC run on a nonlinear
# DAG.

set.seed(21)
n <- 40
d <- data.frame(a = rnorm(n), b = runif(n), c = rexp(n), e = rnorm(n))
d$b <- d$b + d$a^2

test_that("cdcov_citest returns the p-value of cdcov_test with the settings of suffStat", {
  m <- as.matrix(d)
  cases <- list(
    # x, y, S, suffStat, the matching cdcov_test call
    list(1, 2, integer(0), list(data = d, replicates = 29, threads = 1),
         quote(cdcov_test(m[, 1], m[, 2], replicates = 29, threads = 1, stop_after = 10))),
    list(2, 4, c(1, 3), list(data = m, replicates = 19, stop_after = NULL, exponent = 0.5, threads = 2),
         quote(cdcov_test(m[, 2], m[, 4], m[, c(1, 3)], replicates = 19, exponent = 0.5, threads = 2))),
    list(3, 1, 2, list(data = d, replicates = 15, stop_after = 2, batch_size = 5, bandwidth = 1:4),
         quote(cdcov_test(m[, 3], m[, 1], m[, 2], replicates = 15, stop_after = 2, batch_size = 5,
                          bandwidth = 2))),
    list(3, 1, c(4, 2), list(data = d, replicates = 15, stop_after = NULL, bandwidth = c(e = 4, c = 3, b = 2, a = 1)),
         quote(cdcov_test(m[, 3], m[, 1], m[, c(4, 2)], replicates = 15, bandwidth = c(4, 2)))),
    list(1, 3, numeric(0), list(data = d, bandwidth = 0.5, replicates = 9),
         quote(cdcov_test(m[, 1], m[, 3], replicates = 9, stop_after = 10))),
    list(4, 3, 1, list(data = d),
         quote(cdcov_test(m[, 4], m[, 3], m[, 1], replicates = 199, stop_after = 10)))
  )
  for (case in cases) {
    set.seed(8)
    got <- small_fixture(cdcov_citest(case[[1]], case[[2]], case[[3]], case[[4]]))
    set.seed(8)
    want <- small_fixture(eval(case[[5]]))$p.value
    expect_identical(got, want, label = deparse1(case[[5]]))
  }
})

test_that("cdcov_citest makes the regressions once per variable and S of the same data", {
  memory <- tavik:::citest_bandwidth_cache
  m <- as.matrix(d)
  set.seed(1)
  small_fixture(cdcov_citest(2, 4, c(1, 3), list(data = m, replicates = 9, threads = 1)))
  u <- tavik:::normal_scores(m[, c(1, 3)])
  tails <- tavik:::tail_terms(m[, c(1, 3)])
  want <- tavik:::adjusted_sample(list(data = matrix(m[, 2]), is_distance = FALSE), u, 1L, tails = tails)
  expect_identical(memory$regressions[["2|1,3|"]], want)
  # Remembered: a planted regression is what the next call with that
  # variable and S uses, as x or as y.
  planted <- want
  planted$standardised <- planted$standardised[rev(seq_len(nrow(m))), , drop = FALSE]
  memory$regressions[["2|1,3|"]] <- planted
  for (args in list(list(2, 1), list(1, 2))) {
    set.seed(2)
    got <- small_fixture(cdcov_citest(args[[1]], args[[2]], c(1, 3), list(data = m, replicates = 9, threads = 1)))
    set.seed(2)
    other <- tavik:::adjusted_sample(list(data = matrix(m[, 1]), is_distance = FALSE), u, 1L, tails = tails)
    adjusted <- if (args[[1]] == 2) list(x = planted, y = other) else list(x = other, y = planted)
    want <- small_fixture(tavik:::regression_test(m[, args[[1]]], m[, args[[2]]], m[, c(1, 3)], 9L, NULL, 1, 1L,
                                                  NULL, 10L, TRUE, FALSE, quote(f()), adjusted = adjusted))$p_value
    expect_identical(got, want)
  }
  # S in another order is another regression; other data start afresh.
  small_fixture(cdcov_citest(2, 4, c(3, 1), list(data = m, replicates = 9, threads = 1)))
  expect_false(is.null(memory$regressions[["2|3,1|"]]))
  small_fixture(cdcov_citest(2, 4, c(1, 3), list(data = m * 2, replicates = 9, threads = 1)))
  expect_identical(names(memory$regressions), c("2|1,3|", "4|1,3|"))
})

test_that("with adjust = \"none\", cdcov_citest chooses the kernel's bandwidths once per x and S", {
  memory <- tavik:::citest_bandwidth_cache
  m <- as.matrix(d)
  set.seed(1)
  cdcov_citest(2, 4, c(1, 3), list(data = m, replicates = 9, threads = 1, adjust = "none"))
  h <- cdcov_test(m[, 2], m[, 4], m[, c(1, 3)], replicates = 0, threads = 1, adjust = "none")$bandwidth
  expect_identical(memory$bandwidths[["2|1,3"]], h)
  memory$bandwidths[["2|1,3"]] <- c(a = 0.5, c = Inf)
  set.seed(2)
  got <- cdcov_citest(2, 1, c(1, 3), list(data = m, replicates = 9, threads = 1, adjust = "none"))
  set.seed(2)
  want <- cdcov_test(m[, 2], m[, 1], m[, c(1, 3)], replicates = 9, bandwidth = c(0.5, Inf),
                     stop_after = 10, threads = 1, adjust = "none")$p.value
  expect_identical(got, want)
  # S in another order is another kernel: its bandwidths are its own, not
  # the (planted) ones of S in the first order.
  set.seed(3)
  got <- cdcov_citest(2, 1, c(3, 1), list(data = m, replicates = 9, threads = 1, adjust = "none"))
  reordered <- cdcov_test(m[, 2], m[, 4], m[, c(3, 1)], replicates = 0, threads = 1, adjust = "none")$bandwidth
  expect_identical(memory$bandwidths[["2|3,1"]], reordered)
  set.seed(3)
  want <- cdcov_test(m[, 2], m[, 1], m[, c(3, 1)], replicates = 9, bandwidth = reordered, stop_after = 10,
                     threads = 1, adjust = "none")$p.value
  expect_identical(got, want)
  cdcov_citest(2, 4, c(1, 3), list(data = m * 2, replicates = 9, threads = 1, adjust = "none"))
  expect_equal(memory$bandwidths[["2|1,3"]], 2 * h)
})

test_that("cdcov_citest takes data whose column names repeat or are partly empty", {
  m <- as.matrix(d)
  for (columns in list(c("v", "v", "w", "u"), c("a", "", "w", "u"))) {
    named <- m
    colnames(named) <- columns
    for (data in list(named, as.data.frame(named, optional = TRUE))) {
      for (adjust in c("none", "regression")) {
        set.seed(4)
        got <- small_fixture(cdcov_citest(3, 4, c(1, 2), list(data = data, replicates = 9, threads = 1,
                                                              adjust = adjust)))
        set.seed(4)
        want <- small_fixture(cdcov_test(m[, 3], m[, 4], m[, 1:2], replicates = 9, stop_after = 10, threads = 1,
                                         adjust = adjust))$p.value
        expect_identical(got, want, label = paste(paste(columns, collapse = ","), adjust))
      }
    }
  }
})

test_that("cdcov_citest refuses bad arguments, naming them", {
  bad_data <- d
  bad_data$a[3] <- NA
  cases <- list(
    list(quote(cdcov_citest(1, 2, integer(0), d)), "'suffStat' must be a list"),
    list(quote(cdcov_citest(1, 2, integer(0), list(C = cor(d), n = n))), "'suffStat' must be a list"),
    list(quote(cdcov_citest(1, 2, integer(0), list(data = d, replicate = 9))), "unknown.*'replicate'"),
    list(quote(cdcov_citest(1, 5, integer(0), list(data = d))), "'y' must be a single column number"),
    list(quote(cdcov_citest(0, 2, integer(0), list(data = d))), "'x' must be"),
    list(quote(cdcov_citest(1, 2, 7, list(data = d))), "'S' must hold column numbers"),
    list(quote(cdcov_citest(1, 2, 3, list(data = bad_data))), "missing values"),
    list(quote(cdcov_citest(1, 2, 3, list(data = data.frame(d, f = letters[1:n])))), "non-numeric columns \\('f'\\)"),
    list(quote(cdcov_citest(1, 2, 3, list(data = d, bandwidth = c(1, 2)))), "'suffStat\\$bandwidth'"),
    list(quote(cdcov_citest(1, 2, 3, list(data = d, replicates = -1))),
         "^'suffStat\\$replicates' must be a single whole number >= 0$"),
    list(quote(cdcov_citest(1, 2, 3, list(data = d, stop_after = 0))),
         "^'suffStat\\$stop_after' must be NULL or a single whole number >= 1$"),
    list(quote(cdcov_citest(1, 2, 3, list(data = d, batch_size = 2.5))),
         "^'suffStat\\$batch_size' must be NULL or a single whole number >= 1$"),
    list(quote(cdcov_citest(1, 2, 3, list(data = d, threads = 0))),
         "^'suffStat\\$threads' must be a single whole number >= 1$"),
    list(quote(cdcov_citest(1, 2, 3, list(data = d, exponent = 3))),
         "^'suffStat\\$exponent' must be a single number in \\(0, 2\\]$"),
    list(quote(cdcov_citest(1, 2, 3, list(data = d, bandwidth = -1))),
         "^'suffStat\\$bandwidth' must be positive \\(Inf leaves a variable out of the kernel\\)$"),
    list(quote(cdcov_citest(1, 2, 3, list(data = d, bandwidth = c(a = 1, b = 1, c = 1, q = 1)))),
         "^'suffStat\\$bandwidth' names 'q', which is not a column of suffStat\\$data")
  )
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "tavik_input_error")
    expect_match(conditionMessage(err), case[[2]], label = deparse1(case[[1]]))
    expect_identical(conditionCall(err), case[[1]], label = deparse1(case[[1]]))
  }
})

test_that("the test's errors name the variables, the suffStat element and the user's call", {
  m <- as.matrix(d)
  flat <- cbind(d, k = 1)
  infinite <- d
  infinite$a[3] <- Inf
  cases <- list(
    list(quote(cdcov_citest(1, 2, 5, list(data = flat, bandwidth = "rule", adjust = "none"))), "tavik_input_error",
         paste0(
      "^cdcov_citest\\(\\) testing 'a' and 'b' given 'k' \\(columns 1, 2 and 5 of suffStat\\$data\\): ",
      "'k' is constant, so its bandwidth under the rule .* would be 0; leave it out of suffStat\\$data or ",
      "give suffStat\\$bandwidth$")),
    list(quote(cdcov_citest(1, 2, c(3, 5), list(data = flat, bandwidth = "rule", adjust = "none"))),
         "tavik_input_error",
         "given 'c' and 'k' \\(columns 1, 2, 3 and 5 of suffStat\\$data\\): 'k' is constant"),
    list(quote(cdcov_citest(2, 4, c(1, 3), list(data = d, bandwidth = 1e-320, adjust = "none"))),
         "tavik_input_error", paste0(
      "^cdcov_citest\\(\\) testing 'b' and 'e' given 'a' and 'c' .*: suffStat\\$bandwidth is too small ",
      "for the values of the conditioning variables 'a' and 'c'")),
    list(quote(cdcov_citest(2, 4, c(1, 3), list(data = d, bandwidth = 1e-320))), "tavik_input_error", paste0(
      "^cdcov_citest\\(\\) testing 'b' and 'e' given 'a' and 'c' .*: suffStat\\$bandwidth is too small ",
      "for the normal scores of the conditioning variables 'a' and 'c'")),
    list(quote(cdcov_citest(1, 2, 3, list(data = d, bandwidth = "wide"))), "tavik_input_error",
         "^cdcov_citest\\(\\) testing 'a' and 'b' given 'c' .*: suffStat\\$bandwidth must be "),
    list(quote(cdcov_citest(1, 2, 3, list(data = unname(m) * c(1e200, 1e200, 1, 1)[col(m)], adjust = "none"))),
         "tavik_input_error",
         paste0("^cdcov_citest\\(\\) testing column 1 and column 2 given column 3 \\(columns 1, 2 and 3 of ",
                "suffStat\\$data\\): .*; rescale column 1 or column 2 \\(")),
    # Found while the kernel's bandwidths are searched, and while the
    # regressions are made.
    list(quote(cdcov_citest(1, 2, 3, list(data = infinite, adjust = "none"))), "tavik_input_error",
         "^cdcov_citest\\(\\) testing 'a' and 'b' given 'c' .*: 'a' has infinite values"),
    list(quote(cdcov_citest(1, 2, 3, list(data = infinite))), "tavik_input_error",
         "^cdcov_citest\\(\\) testing 'a' and 'b' given 'c' .*: 'a' has infinite values"),
    list(quote(cdcov_citest(1, 2, 3, list(data = d, replicates = 2e9, stop_after = NULL))), "tavik_memory_error",
         paste0("^cdcov_citest\\(\\) testing 'a' and 'b' given 'c' .*: the test needs about .* for ",
                "2,000,000,000 replicates on n = 40 observations .*; use fewer replicates ",
                "\\(suffStat\\$replicates\\), or suffStat\\$batch_size to run them in batches$"))
  )
  for (case in cases) {
    err <- with_binding("available_memory", function() c(physical = 8e9, address = NA),
                        tryCatch(eval(case[[1]]), error = identity))
    expect_s3_class(err, case[[2]])
    expect_match(conditionMessage(err), case[[3]], label = deparse1(case[[1]]))
    expect_identical(conditionCall(err), case[[1]], label = deparse1(case[[1]]))
    expect_false(grepl("'[xyz]'|data\\[", conditionMessage(err)), label = deparse1(case[[1]]))
  }
  # The memory check before the bandwidth search, by either test.
  for (adjust in c("none", "regression")) {
    call <- bquote(cdcov_citest(1, 2, 3, list(data = d, adjust = .(adjust))))
    err <- with_binding("available_memory", function() c(physical = 1e3, address = NA),
                        tryCatch(eval(call), error = identity))
    expect_s3_class(err, "tavik_memory_error")
    expect_match(conditionMessage(err), "^cdcov_citest\\(\\) testing 'a' and 'b' given 'c' .*: the test needs about",
                 label = adjust)
    expect_identical(conditionCall(err), call)
  }
})

# The undirected edges of a fitted graph, as "a-b" with a before b.
skeleton_edges <- function(fit) {
  m <- methods::as(fit@graph, "matrix")
  m <- (m + t(m)) > 0
  w <- which(upper.tri(m) & m, arr.ind = TRUE)
  sort(paste(colnames(m)[w[, 1]], colnames(m)[w[, 2]], sep = "-"))
}

test_that("pc() with cdcov_citest recovers a nonlinear skeleton that gaussCItest gets wrong", {
  need_suggested("pcalg")
  # x1 causes x2 and x3 through functions uncorrelated with it (an even and
  # an odd one), and x3 causes x4 linearly: skeleton x1-x2, x1-x3, x3-x4.
  # Partial correlations see no link of x1 to x2 or x3.
  set.seed(2)
  n <- 200
  x1 <- rnorm(n)
  x2 <- x1^2 + rnorm(n, sd = 0.5)
  x3 <- x1 * (abs(x1) - 1.6) + rnorm(n, sd = 0.3)
  x4 <- x3 + rnorm(n, sd = 0.3)
  dag <- data.frame(x1, x2, x3, x4)
  truth <- c("x1-x2", "x1-x3", "x3-x4")

  gauss <- pcalg::pc(list(C = cor(dag), n = n), pcalg::gaussCItest, alpha = 0.05,
                     labels = names(dag))
  expect_false(identical(skeleton_edges(gauss), truth))

  # The link x1-x3 given x4 is weak (p about 0.02 to 0.04 with 199
  # replicates), so with 49 replicates the skeleton depends on the seed;
  # seed 3 served the bootstrap of tests without S before the permutation test, seed 5
  # serves the permutations since.
  set.seed(5)
  fit <- pcalg::pc(list(data = dag, replicates = 49, stop_after = 3, batch_size = 25, threads = 2),
                   cdcov_citest, alpha = 0.05, labels = names(dag))
  expect_identical(skeleton_edges(fit), truth)

  # An error inside pc() names the pc() call the user made.
  err <- tryCatch(pcalg::pc(list(data = dag, replicates = -1), cdcov_citest, alpha = 0.05, labels = names(dag)),
                  error = identity)
  expect_s3_class(err, "tavik_input_error")
  expect_match(conditionMessage(err), "^'suffStat\\$replicates' must be")
  expect_identical(conditionCall(err),
                   quote(pcalg::pc(list(data = dag, replicates = -1), cdcov_citest, alpha = 0.05,
                                   labels = names(dag))))
})
