# The formula interface and the unconditional case (no z).

# Squared distance covariance and correlation (V-statistics) from the
# formulas of Szekely, Rizzo and Bakirov (2007, Theorem 1):
#   V^2 = S1 + S2 - 2 S3,  S1 = mean_{k,l} a_kl b_kl,
#   S2 = mean_{k,l} a_kl * mean_{k,l} b_kl,  S3 = mean_{k,l,m} a_kl b_km,
# with a and b the matrices of Euclidean distances raised to `exponent`.
textbook_dcov2 <- function(x, y, exponent = 1) {
  a <- as.matrix(dist(x))^exponent
  b <- as.matrix(dist(y))^exponent
  n <- nrow(a)
  s1 <- sum(a * b) / n^2
  s2 <- sum(a) / n^2 * sum(b) / n^2
  s3 <- sum(rowSums(a) * rowSums(b)) / n^3
  s1 + s2 - 2 * s3
}
textbook_dcor2 <- function(x, y, exponent = 1) {
  v <- textbook_dcov2(x, y, exponent) / sqrt(textbook_dcov2(x, x, exponent) * textbook_dcov2(y, y, exponent))
  if (is.nan(v)) 0 else v
}

set.seed(11)
n <- 30
df <- data.frame(z1 = rnorm(n), z2 = runif(n), g = factor(sample(c("a", "b", "c"), n, TRUE)))
df$x1 <- df$z1 + rnorm(n)
df$x2 <- rexp(n)
df$y1 <- df$z1^2 + rnorm(n)
df$y2 <- as.integer(df$g) + rnorm(n)
df$flag <- df$x2 > 1

test_that("without z, the statistics are the textbook distance correlation and covariance", {
  x <- as.matrix(df[c("x1", "x2")])
  y <- df$y1
  for (exponent in c(1, 0.5, 1.7)) {
    r <- cdcor(x, y, exponent = exponent, threads = 1)
    expect_equal(r$statistic, textbook_dcor2(x, y, exponent), tolerance = 1e-12)
    expect_equal(r$local, rep(textbook_dcor2(x, y, exponent), n), tolerance = 1e-12)
    res <- cdcov_test(x, y, replicates = 0, exponent = exponent, threads = 1)
    expect_equal(unname(res$statistic), textbook_dcov2(x, y, exponent), tolerance = 1e-12)
    expect_identical(names(res$statistic), "dCov^2")
    expect_equal(res$local, rep(textbook_dcov2(x, y, exponent), n), tolerance = 1e-12)
  }
  # Distances given as dist objects, and a constant y (no spread: 0).
  expect_equal(cdcor(dist(x), y, threads = 1)$statistic, textbook_dcor2(x, y), tolerance = 1e-12)
  expect_identical(cdcor(x, rep(1, n), threads = 1)$statistic, 0)
  # z = NULL given explicitly is the same, and the formula without '|' too.
  expect_identical(cdcor(x, y, NULL, threads = 1)$statistic, cdcor(x, y, threads = 1)$statistic)
  expect_identical(cdcor(y1 ~ x1 + x2, data = df, threads = 1)$statistic,
                   cdcor(x, y, threads = 1)$statistic)
})

test_that("without z, the test permutes X (sample.int from R's stream), keeping Y", {
  x <- df$x1
  y <- df$y1
  set.seed(5)
  res <- cdcov_test(x, y, replicates = 25, threads = 1)
  after <- .Random.seed
  # The permutations: sample.int(n) for every replicate in turn.
  set.seed(5)
  perms <- lapply(1:25, function(r) sample.int(n))
  expect_identical(.Random.seed, after)
  want <- vapply(perms, function(idx) textbook_dcov2(x[idx], y), numeric(1))
  expect_equal(res$bootstrap, want, tolerance = 1e-12)
  expect_equal(res$p.value, (1 + sum(res$bootstrap >= res$statistic)) / 26)
  expect_identical(res$method, "Distance covariance permutation test of independence")
  expect_identical(res$data.name, "x and y")
  # Same results for 1, 2 and 3 threads.
  for (threads in 2:3) {
    set.seed(5)
    res2 <- cdcov_test(x, y, replicates = 25, threads = threads)
    expect_identical(res2[c("statistic", "bootstrap", "p.value", "local")],
                     res[c("statistic", "bootstrap", "p.value", "local")])
  }
  # A bandwidth without z is an error.
  expect_error(cdcor(x, y, bandwidth = 1), "no 'z' is given", class = "tavik_input_error")
  expect_error(cdcov_test(x, y, bandwidth = 1), "no 'z' is given", class = "tavik_input_error")
})

test_that("a formula gives the result of the matrices it describes", {
  mm <- function(...) as.matrix(data.frame(...))
  # Indicators of every level of g, named as model.matrix names them.
  ind <- sapply(levels(df$g), function(l) as.numeric(df$g == l))
  cases <- list(
    list(y1 ~ x1 | z1, df$x1, df$y1, df$z1),
    list(y1 + y2 ~ x1 + x2 | z1 + z2, mm(df$x1, df$x2), mm(df$y1, df$y2), mm(df$z1, df$z2)),
    list(y1 ~ x1 + g | z1, cbind(df$x1, ind), df$y1, df$z1),
    list(y2 ~ log(x2) + flag | z1 + g, cbind(log(df$x2), as.numeric(df$flag)), df$y2,
         cbind(df$z1, ind)),
    list(y1 ~ I(x1^2) | scale(z2), df$x1^2, df$y1, scale(df$z2))
  )
  for (case in cases) {
    f <- case[[1]]
    set.seed(3)
    got <- small_fixture(cdcov_test(f, data = df, replicates = 9, threads = 1))
    set.seed(3)
    want <- small_fixture(cdcov_test(case[[2]], case[[3]], case[[4]], replicates = 9, threads = 1))
    label <- deparse1(f)
    expect_identical(got[c("statistic", "bootstrap", "p.value", "local")],
                     want[c("statistic", "bootstrap", "p.value", "local")], label = label)
    expect_identical(unname(got$bandwidth), unname(want$bandwidth), label = label)
    expect_identical(cdcor(f, data = df, threads = 1)$local,
                     cdcor(case[[2]], case[[3]], case[[4]], threads = 1)$local, label = label)
  }
  r <- cdcor(y1 ~ x1 | z1 + g, data = df, threads = 1)
  expect_identical(names(r$bandwidth), c("z1", "ga", "gb", "gc"))
  expect_identical(r$data.name, "y1 and x1 given z1 + g")
  expect_identical(r$call, quote(cdcor(formula = y1 ~ x1 | z1 + g, data = df, threads = 1)))
  # Variables from the formula's environment, without data.
  local({
    a <- df$x1; b <- df$y1; cc <- df$z1
    expect_identical(cdcor(b ~ a | cc, threads = 1)$statistic,
                     cdcor(df$x1, df$y1, df$z1, threads = 1)$statistic)
  })
})

test_that("subset and na.action work as in lm(), and the default method still refuses NA", {
  d <- df
  d$x1[c(2, 7)] <- NA
  d$z1[9] <- NA
  keep <- setdiff(seq_len(n), c(2, 7, 9))
  r <- cdcor(y1 ~ x1 | z1, data = d, threads = 1)
  expect_identical(r$n, length(keep))
  expect_identical(r$statistic, cdcor(d$x1[keep], d$y1[keep], d$z1[keep], threads = 1)$statistic)
  expect_identical(as.integer(r$na.action), c(2L, 7L, 9L))
  # A variable outside the formula does not drop rows.
  d$unused <- NA
  expect_identical(cdcor(y1 ~ x1 | z1, data = d, threads = 1)$n, length(keep))
  # subset, evaluated in the data, before the missing values are dropped.
  sub <- cdcor(y1 ~ x1 | z1, data = d, subset = z2 > 0.3, threads = 1)
  rows <- intersect(which(d$z2 > 0.3), keep)
  expect_identical(sub$statistic, cdcor(d$x1[rows], d$y1[rows], d$z1[rows], threads = 1)$statistic)
  set.seed(1)
  t1 <- cdcov_test(y1 ~ x1, data = d, subset = 1:20, replicates = 9, threads = 1)
  rows <- setdiff(1:20, c(2, 7))
  set.seed(1)
  t2 <- cdcov_test(d$x1[rows], d$y1[rows], replicates = 9, threads = 1)
  expect_identical(t1[c("statistic", "bootstrap", "p.value")], t2[c("statistic", "bootstrap", "p.value")])
  expect_identical(t1$data.name, "y1 and x1")
  # Row names and negative row numbers select as in lm(); a subset that
  # cannot select rows, most often a variable given by position after the
  # formula, is refused.
  rownames(d) <- paste0("r", seq_len(n))
  expect_identical(cdcor(y1 ~ x1, data = d, subset = paste0("r", 1:20))$statistic,
                   cdcor(y1 ~ x1, data = d, subset = -(21:n))$statistic)
  refused <- list(
    list(quote(cdcor(y1 ~ x1, z2, data = d)), "'subset' \\(z2\\) holds values that are not whole row numbers"),
    list(quote(cdcor(y1 ~ x1, data = d, subset = c(1, n + 1))), "outside 1\\.\\.[0-9]+ or mixes"),
    list(quote(cdcor(y1 ~ x1, data = d, subset = c(-1, 2))), "outside 1\\.\\.[0-9]+ or mixes"),
    list(quote(cdcor(y1 ~ x1, data = d, subset = c(TRUE, FALSE))), "is logical with 2 values for [0-9]+ rows"),
    list(quote(cdcov_test(y1 ~ x1, data = d, subset = "nobody")), "names that are not row names"),
    list(quote(cdcov_test(y1 ~ x1, data = d, subset = factor(1:3))), "is of class \"factor\""))
  for (case in refused) {
    expect_error(eval(case[[1L]]), case[[2L]], class = "tavik_input_error", label = deparse1(case[[1L]]))
  }
  d$code <- rep(1:2, length.out = n)
  expect_warning(cdcor(y1 ~ x1, code, data = d), "looks like data", class = "tavik_subset_warning")
  # na.exclude pads the local values (and the z they are plotted against)
  # with NA, as residuals() after lm(); the statistics are those of
  # na.omit.
  pdf(NULL)
  on.exit(dev.off(), add = TRUE)
  settings <- list(cdcor = list(threads = 1), cdcov_test = list(replicates = 0, threads = 1))
  for (f in names(settings)) {
    omitted <- small_fixture(do.call(f, c(list(y1 ~ x1 | z1, data = d), settings[[f]])))
    excluded <- small_fixture(do.call(f, c(list(y1 ~ x1 | z1, data = d, na.action = na.exclude), settings[[f]])))
    expect_identical(excluded$statistic, omitted$statistic, label = f)
    expect_length(excluded$local, n)
    expect_identical(which(is.na(excluded$local)), c(2L, 7L, 9L), label = f)
    expect_identical(excluded$local[keep], omitted$local, label = f)
    expect_identical(excluded$local, unname(naresid(excluded$na.action, omitted$local)), label = f)
    expect_identical(excluded$z[keep, , drop = FALSE], omitted$z, label = f)
    expect_true(all(is.na(excluded$z[-keep, ])), label = f)
    expect_s3_class(excluded$na.action, "exclude")
    expect_identical(plot(excluded), excluded, label = f)
    expect_output(print(excluded), label = f)
  }
  # na.fail refuses them; the default method refuses them with its message.
  expect_error(cdcor(y1 ~ x1 | z1, data = d, na.action = na.fail), "missing values")
  expect_error(cdcor(d$x1, d$y1, d$z1), "'x' has 2 missing values", class = "tavik_input_error")
  # An infinite value is named by its variable.
  infinite <- df
  infinite$z1[3] <- Inf
  for (f in list(cdcor, cdcov_test)) {
    expect_error(f(y1 ~ x1 | z1 + g, data = infinite), "'z' has infinite values in column 'z1'",
                 class = "tavik_input_error")
  }
  # A factor level that no observation left uses is dropped.
  d2 <- df[df$g != "c", ]
  expect_identical(ncol(cdcor(y1 ~ g | z1, data = d2, threads = 1)$z), 1L)
  expect_identical(names(cdcor(y1 ~ x1 | g, data = d2, threads = 1)$bandwidth), c("ga", "gb"))
})

test_that("bad formulas and arguments are refused with the user's call", {
  cases <- list(
    list(quote(f(~ x1, data = df)), "two-sided formula"),
    list(quote(f(y1 ~ x1 | z1 | z2, data = df)), "more than one '\\|'"),
    list(quote(f(y1 ~ (x1 | z1), data = df)), "'formula' has '\\|' inside '\\(x1 \\| z1\\)', where it cannot"),
    list(quote(f(y1 ~ x1 + (x2 | z1), data = df)), "'\\|' inside '\\(x2 \\| z1\\)'"),
    list(quote(f(y1 ~ x1 | (z1 | z2), data = df)), "'\\|' inside '\\(z1 \\| z2\\)'"),
    list(quote(f(y1 ~ log(x2 | z1), data = df)), "'\\|' inside 'log\\(x2 \\| z1\\)'"),
    list(quote(f(y1 | y2 ~ x1 | z1, data = df)), "'formula' has '\\|' on its left side, in 'y1 \\| y2'"),
    list(quote(f(x = y1 ~ x1 | z1, data = df)),
         paste0("^the formula is given as 'x = y1 ~ x1 \\| z1'; give it as the first argument, ",
                "without a name: [a-z_]+\\(y1 ~ x1 \\| z1, data = df\\)$")),
    list(quote(f(y1 ~ x1 | z1, data = df, z = df$z2)), "^'z' given with a formula"),
    list(quote(f(y1 ~ x1, data = df, y = df$y2, z = df$z2)), "^'y' and 'z' given with a formula"),
    list(quote(f(y1 ~ x1 + offset(x2) | z1, data = df)), "'formula' has 'offset\\(x2\\)' on its right side"),
    list(quote(f(offset(y2) + y1 ~ x1, data = df)), "'offset\\(y2\\)' on its left side"),
    list(quote(f(y1 ~ x1 | z1 + offset(z2), data = df)), "'offset\\(z2\\)' on its conditioning side"),
    list(quote(f(y1 ~ . | z1, data = df)), "'\\.' is not supported"),
    list(quote(f(y1 ~ x1 | g, data = df[df$g == "a", ])), "'g' is a factor with a single level"),
    list(quote(f(y1 ~ x1 | z1, data = df, bandwidth = -1)), "'bandwidth' must be positive"),
    list(quote(f(y1 ~ x1 | z1, data = df, bandwith = 1)), "unused argument 'bandwith'"),
    list(quote(f(df$x1, df$y1, df$z1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1)), "unused argument"),
    list(quote(f(y1 ~ x1, data = df, bandwidth = 1)), "no 'z' is given")
  )
  for (name in c("cdcor", "cdcov_test")) {
    f <- get(name)
    for (case in cases) {
      err <- tryCatch(eval(case[[1]]), error = identity)
      expect_s3_class(err, "tavik_input_error")
      expect_match(conditionMessage(err), case[[2]], label = deparse1(case[[1]]))
      # Reported against the generic, as the user calls it.
      expect_identical(conditionCall(err)[[1]], as.name(name), label = deparse1(case[[1]]))
    }
  }
  # A misspelt argument of the default method is refused, not ignored.
  expect_error(cdcov_test(df$x1, df$y1, df$z1, replicatez = 5), "unused argument 'replicatez'",
               class = "tavik_input_error")
})

test_that("print and plot show the unconditional results", {
  r <- cdcor(y1 ~ x1, data = df, threads = 1)
  out <- capture.output(print(r))
  expect_true(any(grepl("^\tDistance correlation", out)))
  expect_true(any(grepl("data:  y1 and x1", out)))
  expect_false(any(grepl("bandwidth", out)))
  set.seed(1)
  res <- cdcov_test(y1 ~ x1, data = df, replicates = 19, threads = 1)
  out <- capture.output(print(res))
  expect_true(any(grepl("Distance covariance permutation test of independence", out)))
  expect_true(any(grepl("dCov\\^2 = ", out)))
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(r))
  expect_invisible(plot(res))
})

test_that("the level numbers of an unordered factor in z warn; indicators and ordered codes do not", {
  d <- df
  d$o <- factor(d$g, ordered = TRUE)
  d$two <- factor(d$flag)
  cases <- list(
    # the formula, whether it warns
    list(y1 ~ x1 | as.integer(g), TRUE),
    list(y1 ~ x1 | z1 + unclass(g), TRUE),
    list(y1 ~ x1 | g, FALSE),
    list(y1 ~ x1 | as.integer(o), FALSE),
    list(y1 ~ x1 | as.numeric(two), FALSE)
  )
  for (case in cases) {
    caught <- NULL
    withCallingHandlers(cdcor(case[[1]], data = d, threads = 1),
                        warning = function(w) {
                          caught <<- c(caught, class(w)[1])
                          invokeRestart("muffleWarning")
                        })
    expect_identical("tavik_unordered_factor_warning" %in% caught, case[[2]], label = deparse1(case[[1]]))
  }
  expect_warning(small_fixture(cdcov_test(y1 ~ x1 | as.integer(g), data = d, replicates = 0, threads = 1)),
                 "'as.integer\\(g\\)' gives the kernel on z the level numbers of an unordered factor with 3 levels")
})
