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
    list(1, 3, numeric(0), list(data = d, bandwidth = 0.5, replicates = 9),
         quote(cdcov_test(m[, 1], m[, 3], replicates = 9, stop_after = 10))),
    list(4, 3, 1, list(data = d),
         quote(cdcov_test(m[, 4], m[, 3], m[, 1], replicates = 199, stop_after = 10)))
  )
  for (case in cases) {
    set.seed(8)
    got <- cdcov_citest(case[[1]], case[[2]], case[[3]], case[[4]])
    set.seed(8)
    want <- eval(case[[5]])$p.value
    expect_identical(got, want, label = deparse1(case[[5]]))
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
    list(quote(cdcov_citest(1, 2, 3, list(data = d, replicates = -1))), "'replicates'")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "tavik_input_error", label = deparse1(case[[1]]))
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

  set.seed(3)
  fit <- pcalg::pc(list(data = dag, replicates = 49, stop_after = 3, batch_size = 25, threads = 2),
                   cdcov_citest, alpha = 0.05, labels = names(dag))
  expect_identical(skeleton_edges(fit), truth)
})
