# The R interface: cdcor(), cdcov_test(), their inputs, bandwidths, threads,
# printing and plotting.

# Small fixtures: n = 12 observations, x with two columns, y and z with one.
make_fixture <- function(n = 12, seed = 42) {
  set.seed(seed)
  z <- rnorm(n)
  list(x = cbind(a = z + rnorm(n), b = rnorm(n)),
       y = z^2 + rnorm(n),
       z = z)
}
fx <- make_fixture()

# The V-statistic double-centred distances and squared distance
# correlation / covariance, computed directly.
centred <- function(d) d - outer(rowMeans(d), colMeans(d), "+") + mean(d)
dist_matrix <- function(v, exponent) as.matrix(dist(v))^exponent
dcov2 <- function(x, y, exponent = 1) {
  mean(centred(dist_matrix(x, exponent)) * centred(dist_matrix(y, exponent)))
}
dcor2 <- function(x, y, exponent = 1) {
  dcov2(x, y, exponent) / sqrt(dcov2(x, x, exponent) * dcov2(y, y, exponent))
}

# Both functions on one set of inputs, on one thread, with a fixed seed: the
# correlation and the kernel test, and with `regression` the default test
# on regression residuals too.
run_both <- function(x, y, z, ..., regression = FALSE) {
  set.seed(7)
  out <- list(cor = cdcor(x, y, z, threads = 1, ...),
              test = cdcov_test(x, y, z, replicates = 19, threads = 1, adjust = "none", ...))
  if (regression) {
    set.seed(7)
    out$regression <- small_fixture(cdcov_test(x, y, z, replicates = 19, threads = 1, ...))
  }
  out
}

expect_same_results <- function(got, want, label) {
  for (field in c("statistic", "local", "bandwidth")) {
    expect_equal(unname(got$cor[[field]]), unname(want$cor[[field]]),
                 tolerance = 1e-12, label = paste(label, "cdcor", field))
  }
  for (test in intersect(c("test", "regression"), names(want))) {
    for (field in c("statistic", "local", "bootstrap", "p.value", "bandwidth")) {
      expect_equal(unname(got[[test]][[field]]), unname(want[[test]][[field]]),
                   tolerance = 1e-12, label = paste(label, test, field))
    }
  }
}

test_that("vectors, data frames, integer and logical data give the matrix result", {
  x <- fx$x
  y <- matrix(fx$y)
  z <- matrix(fx$z)
  want <- run_both(x, y, z, regression = TRUE)
  xi <- matrix(c(3L, 1L, 4L, 1L, 5L, 9L, 2L, 6L, 5L, 3L, 5L, 8L, 9L, 7L, 9L, 3L,
                 2L, 3L, 8L, 4L, 6L, 2L, 6L, 4L), ncol = 2)
  yl <- c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, FALSE, TRUE, TRUE, FALSE, TRUE)
  both <- function(...) run_both(..., regression = TRUE)
  cases <- list(
    "vector y and z" = list(both(x, fx$y, fx$z), want),
    "double matrix with row names" = list(both(`rownames<-`(x, letters[1:12]), y, z), want),
    "data frames" = list(both(as.data.frame(x), data.frame(y = fx$y), data.frame(z = fx$z)), want),
    "integer x" = list(both(xi, y, z), both(xi * 1.0, y, z)),
    "integer z" = list(both(x, y, xi[, 1]), both(x, y, xi[, 1] * 1.0)),
    "logical y" = list(both(x, yl, z), both(x, as.numeric(yl), z)),
    "logical column" = list(both(data.frame(x, l = yl), y, z), both(cbind(x, as.numeric(yl)), y, z))
  )
  for (name in names(cases)) expect_same_results(cases[[name]][[1]], cases[[name]][[2]], name)
})

test_that("dist objects give the result of the data, with the exponent applied to them", {
  for (exponent in c(1, 0.5, 2)) {
    want <- run_both(fx$x, fx$y, fx$z, exponent = exponent)
    expect_same_results(run_both(dist(fx$x), fx$y, fx$z, exponent = exponent), want,
                        paste("dist x, exponent", exponent))
    expect_same_results(run_both(fx$x, dist(fx$y), fx$z, exponent = exponent), want,
                        paste("dist y, exponent", exponent))
  }
  # A non-Euclidean distance is taken as given, then raised to the exponent
  # (as are the distances of y), at a given bandwidth; the cross-validated
  # bandwidths come from the distances themselves, as they do from data.
  d <- dist(fx$x, method = "manhattan")
  root <- function(d) as.dist(sqrt(as.matrix(d)))
  expect_same_results(run_both(d, fx$y, fx$z, exponent = 0.5, bandwidth = 0.7),
                      run_both(root(d), root(dist(fx$y)), fx$z, bandwidth = 0.7), "manhattan")
  expect_equal(cdcov_test(d, fx$y, fx$z, replicates = 0, exponent = 0.5, adjust = "none")$bandwidth,
               cdcov_test(d, fx$y, fx$z, replicates = 0, adjust = "none")$bandwidth, tolerance = 1e-12)
})

test_that("bad input is rejected with an error naming the argument", {
  x <- fx$x
  y <- fx$y
  z <- fx$z
  with_na <- function(v, value = NA) {
    v[2] <- value
    v
  }
  neg <- dist(y)
  neg[1] <- -1
  na_dist <- dist(y)
  na_dist[3] <- NA
  cases <- list(
    list(quote(f(with_na(x), y, z)), "'x' has 1 missing value"),
    list(quote(f(x, with_na(y, NaN), z)), "'y' has 1 missing value"),
    list(quote(f(x, y, with_na(z, Inf))), "'z' has infinite values"),
    # Named columns are named.
    list(quote(f(x, y, cbind(a = z, b = with_na(z, Inf)))), "^'z' has infinite values in column 'b'$"),
    list(quote(f(cbind(u = y, v = with_na(y)), y, z)), "^'x' has 1 missing value \\(NA or NaN\\) in column 'v'; "),
    list(quote(f(with_na(x, -Inf), y, z)), "'x' has infinite values"),
    list(quote(f(x, with_na(dist(y), Inf), z)), "'y' has infinite values"),
    list(quote(f(x, na_dist, z)), "'y' has 1 missing value"),
    list(quote(f(x, neg, z)), "'y' has negative distances"),
    list(quote(f(data.frame(x, s = letters[1:12]), y, z)), "'x' has non-numeric column 's'"),
    list(quote(f(x, y, data.frame(z, g = factor(1:12)))), "'z' has non-numeric column 'g'"),
    list(quote(f(x, factor(y > 0), z)), "'y' is a factor"),
    list(quote(f(x, as.character(y), z)), "'y' is of type 'character'"),
    list(quote(f(x, y, array(z, c(4, 3, 1)))), "'z' is an array of 3 dimensions"),
    list(quote(f(x, y, z[-1])), "'z' has 11"),
    list(quote(f(x[-1, ], y, z)), "'x' has 11"),
    list(quote(f(dist(y[-1]), y, z)), "'x' has 11"),
    list(quote(f(x[1:2, ], y[1:2], z[1:2])), "at least 3 observations"),
    # Without z the messages name only x and y.
    list(quote(f(x[-1, ], y)),
         "^'x' and 'y' must have the same number of observations \\(rows\\), but 'x' has 11, 'y' has 12$"),
    list(quote(f(x[1:2, ], y[1:2])), "^at least 3 observations are needed; 'x' and 'y' have 2$"),
    list(quote(f(x, y, dist(z))), "'z' is a 'dist' object"),
    list(quote(f(x, y, z, bandwidth = 0)), "'bandwidth' must be positive"),
    list(quote(f(x, y, z, bandwidth = -1)), "'bandwidth' must be positive"),
    list(quote(f(x, y, z, bandwidth = -Inf)), "'bandwidth' must be positive"),
    list(quote(f(x, y, z, bandwidth = NA_real_)), "'bandwidth' must be positive"),
    list(quote(f(x, y, z, bandwidth = c(1, 2))),
         "'bandwidth' must be NULL, \"cv\", \"rule\", a single number or one number per column"),
    list(quote(f(x, y, z, bandwidth = "1")), "'bandwidth' must be NULL"),
    list(quote(f(x, y, z, bandwidth = 1e-320)), "'bandwidth' is too small for the"),
    list(quote(f(x, y, z, exponent = 0)), "'exponent' must be a single number in \\(0, 2\\]"),
    list(quote(f(x, y, z, exponent = 2.5)), "'exponent'"),
    list(quote(f(x, y, z, exponent = NA)), "'exponent'"),
    list(quote(f(x, y, z, exponent = c(1, 2))), "'exponent'"),
    list(quote(f(x, y, z, threads = 0)), "'threads' must be a single whole number >= 1"),
    list(quote(f(x, y, z, threads = 1.5)), "'threads'")
  )
  kernel_test <- function(...) cdcov_test(..., adjust = "none")
  for (f in list(cdcor, kernel_test, cdcov_test)) {
    for (case in cases) {
      expect_error(eval(case[[1]]), case[[2]], class = "tavik_input_error",
                   label = deparse1(case[[1]]))
    }
  }
  # The kernel's rule takes the spread of z's own values; the regression
  # the normal scores, which a constant column leaves out.
  for (f in list(cdcor, kernel_test)) {
    expect_error(f(x, y, cbind(z, 1), bandwidth = "rule"), "column 2 of 'z' is constant",
                 class = "tavik_input_error")
  }
  for (bad in list(-1, 1.5, NA, c(10, 20), Inf, "10")) {
    expect_error(cdcov_test(x, y, z, replicates = bad),
                 "'replicates' must be a single whole number >= 0", class = "tavik_input_error")
  }
  # The error is reported against the user's call.
  err <- tryCatch(cdcor(x, y, z[-1]), error = identity)
  expect_identical(conditionCall(err)[[1]], quote(cdcor))
  # A constant column is fine when the bandwidth is given.
  expect_s3_class(cdcor(x, y, cbind(z, 1), bandwidth = 1, threads = 1), "cdcor")
})

test_that("the p-value is (1 + #{replicates >= statistic}) / (1 + replicates)", {
  set.seed(11)
  res <- cdcov_test(fx$x, fx$y, fx$z, replicates = 39, bandwidth = "rule", threads = 1, adjust = "none")
  expect_length(res$bootstrap, 39)
  expect_identical(res$parameter, c(replicates = 39L))
  expect_identical(res$p.value, (1 + sum(res$bootstrap >= res$statistic)) / 40)
  # The replicates are those the native routine draws from the same seed.
  set.seed(11)
  native <- call_native("cdcov_test", x = fx$x, y = matrix(fx$y), z = matrix(fx$z / res$bandwidth),
                        kernel_scale = dnorm(0) / res$bandwidth, num_bootstrap = 39L)
  expect_equal(res$bootstrap, native$boot, tolerance = 1e-12)
  # Without replicates: the same statistic and local values, p-value NA.
  none <- cdcov_test(fx$x, fx$y, fx$z, replicates = 0, bandwidth = "rule", threads = 1, adjust = "none")
  expect_identical(none$statistic, res$statistic)
  expect_identical(none$local, res$local)
  expect_identical(none$bootstrap, numeric(0))
  expect_true(is.na(none$p.value))
  expect_s3_class(none, "htest")
})

test_that("results are reproducible from set.seed and identical for 1 and 2 threads", {
  fields <- c("statistic", "local", "bootstrap", "p.value")
  set.seed(3)
  one <- cdcov_test(fx$x, fx$y, fx$z, replicates = 29, threads = 1, adjust = "none")
  set.seed(3)
  two <- cdcov_test(fx$x, fx$y, fx$z, replicates = 29, threads = 2, adjust = "none")
  set.seed(3)
  again <- cdcov_test(fx$x, fx$y, fx$z, replicates = 29, adjust = "none")
  expect_identical(one[fields], two[fields])
  expect_identical(one[fields], again[fields])
  expect_identical(cdcor(fx$x, fx$y, fx$z, threads = 1)[c("statistic", "local")],
                   cdcor(fx$x, fx$y, fx$z, threads = 2)[c("statistic", "local")])
})

test_that("the normal-reference rule is cdcor's default, and undersmoothed for the test", {
  default_h <- function(x, y, z) {
    rbind(cor = cdcor(x, y, z, threads = 1)$bandwidth,
          # (The few observations here draw the warning on small neighbourhoods.)
          test = suppressWarnings(cdcov_test(x, y, z, replicates = 0, bandwidth = "rule",
                                             threads = 1, adjust = "none"))$bandwidth)
  }
  # p = 1, n = 3, sd 1: h = (4/3)^(1/5) * 3^(-1/5) = (4/9)^(1/5) = 0.85028 for
  # cdcor and (4/3)^(1/5) * 3^(-2/5) = (4/27)^(1/5) = 0.68256 for the test.
  h <- default_h(c(1, 5, 2), c(0, 1, 3), c(0, 1, 2))
  expect_equal(h[, 1], c(cor = 0.85028, test = 0.68256), tolerance = 1e-5)
  # p = 2, n = 64: (4/4)^(1/6) = 1, 64^(-1/6) = 1/2 and 64^(-2/6) = 1/4, so
  # h = sd / 2 and sd / 4; the sd of +-1 alternating is sqrt(64/63) = 1.007905.
  z <- cbind(u = rep(c(-1, 1), 32), v = rep(c(-3, -3, 3, 3), 16))
  h <- default_h(sin(1:64), cos(1:64), z)
  expect_equal(h["cor", ], c(u = 0.5039526, v = 1.5118579), tolerance = 1e-7)
  expect_equal(h["test", ], c(u = 0.2519763, v = 0.7559289), tolerance = 1e-7)
  # A scalar is recycled to every column.
  expect_equal(cdcor(sin(1:64), cos(1:64), z, bandwidth = 2, threads = 1)$bandwidth,
               c(u = 2, v = 2))
})

test_that("a named bandwidth is matched to the columns of z by name", {
  z <- cbind(a = fx$z, b = fx$y)
  by_position <- run_both(fx$x, fx$y, z, bandwidth = c(2, 0.5))
  matched <- list(
    "in the order of the columns" = run_both(fx$x, fx$y, z, bandwidth = c(a = 2, b = 0.5)),
    "in another order" = run_both(fx$x, fx$y, z, bandwidth = c(b = 0.5, a = 2)),
    "z a data frame" = run_both(fx$x, fx$y, as.data.frame(z), bandwidth = c(b = 0.5, a = 2)),
    "a formula" = local({
      d <- data.frame(x1 = fx$x[, 1], x2 = fx$x[, 2], y = fx$y, a = z[, "a"], b = z[, "b"])
      set.seed(7)
      list(cor = cdcor(y ~ x1 + x2 | a + b, data = d, bandwidth = c(b = 0.5, a = 2), threads = 1),
           test = cdcov_test(y ~ x1 + x2 | a + b, data = d, bandwidth = c(b = 0.5, a = 2),
                             replicates = 19, threads = 1, adjust = "none"))
    })
  )
  for (name in names(matched)) {
    got <- matched[[name]]
    expect_identical(got$cor$bandwidth, c(a = 2, b = 0.5), label = name)
    expect_identical(got$test$bandwidth, c(a = 2, b = 0.5), label = name)
    for (part in c("cor", "test")) {
      expect_identical(got[[part]][c("statistic", "local")], by_position[[part]][c("statistic", "local")],
                       label = paste(name, part))
    }
    expect_identical(got$test$bootstrap, by_position$test$bootstrap, label = name)
  }
  expect_output(print(matched[["in another order"]]$cor), "bandwidths: a = 2, b = 0.5")
  # One column, named by its name; unnamed values stay by position.
  expect_identical(cdcor(fx$x, fx$y, data.frame(a = fx$z), bandwidth = c(a = 2), threads = 1)$local,
                   cdcor(fx$x, fx$y, fx$z, bandwidth = 2, threads = 1)$local)
  expect_identical(run_both(fx$x, fx$y, z, bandwidth = c(2, 0.5))$cor$bandwidth, c(a = 2, b = 0.5))
  refused <- list(
    list(c(a = 1, c = 2), z, "'bandwidth' names 'c', which is not a column of 'z' \\(its columns are 'a', 'b'\\)"),
    list(c(B = 1, A = 2), z, "'bandwidth' names 'B', 'A', which are not columns of 'z'"),
    list(c(a = 1, 2), z, "'bandwidth' has names for some values but not for all"),
    list(c(a = 1, a = 2), z, "'bandwidth' names 'a' more than once"),
    list(c(b = 1), z, "'bandwidth' names 'b' but not 'a'; name every column of 'z'"),
    list(c(b = 1), data.frame(a = fx$z), "'bandwidth' names 'b', which is not a column of 'z'"),
    list(c(a = 1, b = 2), unname(z), "the columns of 'z' have no names to match"),
    list(c(a = 1), fx$z, "the columns of 'z' have no names to match")
  )
  for (case in refused) {
    for (f in list(cdcor, cdcov_test)) {
      expect_error(f(fx$x, fx$y, case[[2]], bandwidth = case[[1]]), case[[3]], class = "tavik_input_error",
                   label = deparse1(case[[1]]))
    }
  }
})

test_that("the bandwidth enters as a Gaussian kernel density estimate of z", {
  n <- 15
  set.seed(5)
  z <- cbind(rnorm(n), runif(n, 0, 10))
  x <- z[, 1] + rnorm(n)
  y <- z[, 2] + rnorm(n)
  h <- c(0.7, 2.5)
  # K(a, j) = prod_k dnorm((z_ak - z_jk) / h_k) / h_k
  kern <- dnorm(outer(z[, 1], z[, 1], "-") / h[1]) / h[1] *
    dnorm(outer(z[, 2], z[, 2], "-") / h[2]) / h[2]
  fhat <- rowMeans(kern)
  res <- cdcov_test(x, y, z, replicates = 0, bandwidth = h, threads = 1, adjust = "none")
  expect_equal(unname(res$statistic), mean(12 * fhat^4 * res$local), tolerance = 1e-12)
  # The local correlation at observation a: weights kern[a, ] / sum(kern[a, ]).
  a <- 4
  w <- kern[a, ] / sum(kern[a, ])
  wcentre <- function(d) {
    m <- drop(d %*% w)
    d - outer(m, m, "+") + sum(w * m)
  }
  A <- wcentre(dist_matrix(x, 1))
  B <- wcentre(dist_matrix(y, 1))
  ww <- outer(w, w)
  local_a <- sum(ww * A * B) / sqrt(sum(ww * A * A) * sum(ww * B * B))
  r <- cdcor(x, y, z, bandwidth = h, threads = 1)
  expect_equal(r$local[a], local_a, tolerance = 1e-12)
  expect_equal(res$local[a], sum(ww * A * B), tolerance = 1e-12)
})

test_that("cdcor of y = x is 1", {
  set.seed(9)
  z <- rnorm(20)
  x <- cbind(z + rnorm(20), rnorm(20))
  cases <- list(
    list(x[, 1], x[, 1], 1),
    list(x, x, 0.5),
    list(x, x, 2),
    list(dist(x), x, 1),
    list(as.data.frame(x), dist(x), 1.5)
  )
  for (case in cases) {
    r <- cdcor(case[[1]], case[[2]], z, exponent = case[[3]], threads = 1)
    expect_equal(r$local, rep(1, 20), tolerance = 1e-12)
    expect_equal(r$statistic, 1, tolerance = 1e-12)
  }
})

test_that("with equal weights the local values are the unconditional distance correlation", {
  # A bandwidth so large that every kernel weight is the same.
  for (exponent in c(1, 0.5)) {
    r <- cdcor(fx$x, fx$y, fx$z, bandwidth = 1e10, exponent = exponent, threads = 1)
    expect_equal(r$local, rep(dcor2(fx$x, fx$y, exponent), 12), tolerance = 1e-10)
    res <- cdcov_test(fx$x, fx$y, fx$z, replicates = 0, bandwidth = 1e10,
                      exponent = exponent, threads = 1, adjust = "none")
    expect_equal(res$local, rep(dcov2(fx$x, fx$y, exponent), 12), tolerance = 1e-10)
  }
})

test_that("tavik_threads honours the tavik.threads option, OMP_THREAD_LIMIT and OMP_NUM_THREADS", {
  # `env` sets the two variables (NA: unset) for the duration of `code`.
  with_settings <- function(option, env, code) {
    env <- c(OMP_THREAD_LIMIT = NA, OMP_NUM_THREADS = NA, env)
    env <- env[!duplicated(names(env), fromLast = TRUE)]
    old_option <- options(tavik.threads = option)
    old_env <- Sys.getenv(names(env), unset = NA, names = TRUE)
    set_env <- function(values) {
      for (name in names(values)) {
        if (is.na(values[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(values[name]))
      }
    }
    set_env(env)
    on.exit({
      options(old_option)
      set_env(old_env)
    })
    code
  }
  available <- if (requireNamespace("parallelly", quietly = TRUE)) {
    parallelly::availableCores()[[1L]]
  } else {
    parallel::detectCores()
  }
  physical <- parallel::detectCores(logical = FALSE)
  cores <- as.integer(min(available, if (is.na(physical)) available else physical))
  cases <- list(
    list(NULL, character(), cores),
    list(1, character(), 1L),
    list(1000, character(), cores),
    list(NULL, c(OMP_THREAD_LIMIT = "1"), 1L),
    list(NULL, c(OMP_THREAD_LIMIT = "junk"), cores),
    list(NULL, c(OMP_NUM_THREADS = "1"), 1L),
    list(NULL, c(OMP_NUM_THREADS = "1,4"), 1L),
    list(NULL, c(OMP_NUM_THREADS = " 1 "), 1L),
    list(NULL, c(OMP_NUM_THREADS = "1000"), cores),
    list(NULL, c(OMP_NUM_THREADS = "0"), cores),
    list(NULL, c(OMP_NUM_THREADS = "junk"), cores),
    list(1000, c(OMP_THREAD_LIMIT = "8", OMP_NUM_THREADS = "1"), 1L)
  )
  for (case in cases) {
    expect_identical(with_settings(case[[1]], case[[2]], tavik_threads()), case[[3]],
                     label = paste(deparse1(case[[1]]), deparse1(case[[2]])))
  }
  expect_error(with_settings(0, character(), tavik_threads()), "tavik.threads", class = "tavik_input_error")
  expect_error(with_settings("2", character(), tavik_threads()), "tavik.threads", class = "tavik_input_error")
  # The report says what was chosen and why.
  report <- capture.output(chosen <- with_settings(1, c(OMP_THREAD_LIMIT = "4", OMP_NUM_THREADS = "3,1"),
                                                   tavik_threads(verbose = TRUE)))
  expect_identical(chosen, 1L)
  expect_match(report[1L], "^tavik uses 1 thread by default:$")
  for (reason in c("option tavik.threads = 1", "OMP_THREAD_LIMIT = 4", "OMP_NUM_THREADS = 3")) {
    expect_true(any(grepl(reason, report, fixed = TRUE)), label = reason)
  }
  # and the vector instructions in use, among those the build has for this processor.
  sets <- tavik:::vector_sets_native()
  expect_true(sets$in_use %in% c("avx512", "avx2", "portable"))
  expect_identical(sets$in_use, sets$supported[1L])
  expect_identical(tail(sets$supported, 1L), "portable")
  expect_match(tail(report, 1L), paste0("^vector instructions: ", sets$in_use, " \\("))
  # A forked child computes on one thread. It is forked in a process of its
  # own: in this one, the callr processes of other tests install a handler
  # of the signal by which the parallel package learns that a child ended,
  # a child forked here may then stay a zombie that parallel cannot end
  # when the test run exits, and says so after the run's summary.
  skip_on_os("windows")
  # The parent's count is kept before the fork, and the child asks twice
  # (the second answer is the kept one).
  child <- in_r_process(function() {
    Sys.unsetenv(c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS"))
    options(tavik.threads = NULL)
    tavik::tavik_threads()
    c(parent = tavik:::forked_since_load(),
      parallel::mccollect(parallel::mcparallel({
        first <- tavik::tavik_threads()
        c(threads = max(first, tavik::tavik_threads()), forked = tavik:::forked_since_load())
      }))[[1L]])
  })
  # The native library's record of the fork is what R asks.
  expect_identical(child, c(parent = 0L, threads = 1L, forked = 1L))
})

test_that("the prints say what is measured: squared values, the columns left out and why, z left out", {
  set.seed(8)
  n <- 60
  z <- cbind(a = rnorm(n), b = 1, rnorm(n))
  x <- z[, "a"] + rnorm(n)
  y <- z[, "a"]^2 + rnorm(n)
  plain <- cdcor(x, y)
  # Every column left out: the unconditional value, and the print says so.
  wide <- cdcor(x, y, z, bandwidth = Inf)
  expect_identical(wide$statistic, plain$statistic)
  out <- paste(capture.output(print(wide)), collapse = "\n")
  expect_match(out, "^\n\tDistance correlation\n")
  expect_match(out, "(squared distance correlation, dCor^2)", fixed = TRUE)
  expect_match(gsub("\n +", " ", out), paste("z left out (every bandwidth Inf): a (given as Inf), b (constant),",
                                             "z3 (given as Inf); every observation weighs the same"), fixed = TRUE)
  expect_match(out, "to read dCor^2: about 0.07, 0.20, 0.43", fixed = TRUE)
  # Some columns left out, by name, with the search's reason.
  set.seed(2)
  kernel <- cdcov_test(x, y, z, replicates = 9, adjust = "none")
  expect_identical(names(kernel$estimate), "conditional dCor^2")
  out <- gsub("\n +", " ", paste(capture.output(print(kernel)), collapse = "\n"))
  expect_match(out, "bandwidth: a = [0-9.]+ \\(cross-validated for x given z\\)")
  expect_match(out, "left out of the kernel (bandwidth Inf): b (constant), z3 (does not help to predict x)",
               fixed = TRUE)
  expect_match(out, "Conditional distance covariance test", fixed = TRUE)
  # A test with every column left out names itself and its estimate so.
  set.seed(2)
  flat <- cdcov_test(x, y, z, replicates = 9, adjust = "none", bandwidth = Inf)
  expect_identical(flat$estimate, c("dCor^2" = plain$statistic))
  expect_identical(flat$method, "Distance covariance test with the local bootstrap, z left out")
})

test_that("print and plot show the results", {
  r <- cdcor(fx$x, fx$y, fx$z, threads = 1)
  expect_output(print(r), "n = 12\nstatistic = [0-9.]+ \\(squared: the mean of the local dCor\\^2\\)")
  expect_output(print(r), "data:  fx\\$x and fx\\$y given fx\\$z")
  set.seed(1)
  res <- cdcov_test(fx$x, fx$y, fx$z, replicates = 19, threads = 1, adjust = "none")
  expect_output(print(res), "T = [0-9.e-]+, replicates = 19, p-value = ")
  none <- cdcov_test(fx$x, fx$y, fx$z, replicates = 0, bandwidth = "rule", threads = 1, adjust = "none")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(r))
  expect_invisible(plot(cdcor(fx$x, fx$y, cbind(fx$z, fx$y), threads = 1), pch = 19))
  expect_invisible(plot(res))
  expect_invisible(plot(res, which = "local", main = "mine"))
  expect_invisible(plot(none))
  expect_error(plot(none, which = "bootstrap"), "replicates = 0", class = "tavik_input_error")
  for (which in list("foo", 3, character(0), NA_character_, c("local", "nonsense"))) {
    expect_error(plot(res, which = which), "'which' must be \"bootstrap\", or \"local\"",
                 class = "tavik_input_error", label = deparse1(which))
  }
})

test_that("the plots have an axis for every shape of z and show the data without it", {
  # A factor: its indicator columns become groups named by level; a
  # reference level (a row of zeros) is "other"; other 0/1 data is not a factor.
  species <- model.matrix(~ Species - 1, iris)
  groups <- tavik:::indicator_groups(species, colnames(species), "Species")
  expect_identical(levels(groups), c("setosa", "versicolor", "virginica"))
  expect_identical(as.integer(table(groups)), c(50L, 50L, 50L))
  contrast <- species[, -1L]
  expect_identical(levels(tavik:::indicator_groups(contrast, colnames(contrast), "Species")),
                   c("other", "versicolor", "virginica"))
  month <- model.matrix(~ factor(Month) - 1, airquality)
  expect_identical(levels(tavik:::indicator_groups(month, colnames(month), "Wind + factor(Month)")),
                   as.character(5:9))
  expect_null(tavik:::indicator_groups(cbind(a = c(1, 1, 0), b = c(1, 0, 0)), c("a", "b")))
  expect_null(tavik:::indicator_groups(cbind(a = c(1, 0.5, 0)), "a"))
  # Several columns: the first principal component of those the kernel
  # uses, named by its loadings.
  component <- tavik:::first_component(cbind(u = 1:10, v = -(1:10) + 0.1 * (1:10)^2 %% 3, w = 5), c("u", "v", "w"))
  expect_match(attr(component, "label"), "^PC1 of z \\(scaled\\): 0\\.[0-9]+ u - 0\\.[0-9]+ v$")
  # The kernel test's local panel is on T's scale: T is the mean of what it draws.
  set.seed(3)
  z <- cbind(a = rnorm(80), b = rnorm(80))
  x <- z[, 1] + rnorm(80)
  y <- z[, 1]^2 + rnorm(80)
  res <- cdcov_test(x, y, z, replicates = 9, adjust = "none", bandwidth = c(0.6, 0.9))
  expect_equal(mean(tavik:::contributions_to_statistic(res)), unname(res$statistic), tolerance = 1e-12)
  # Without z: the data, or, for distances, the statistic in words.
  plain <- cdcor(x, y)
  expect_identical(plain$samples$x_name, "x")
  expect_identical(plain$samples$y, matrix(y))
  expect_null(cdcor(dist(x), y)$samples)
  expect_null(cdcor(x, y, z)$samples)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (r in list(plain, cdcor(dist(x), y), cdcor(cbind(x, y), y), cdcor(Sepal.Length ~ Petal.Length | Species, iris),
                 cdcor(x, y, cbind(z, c = 1), bandwidth = c(0.6, Inf, Inf)), res)) {
    expect_invisible(plot(r))
  }
})

test_that("citation() names the package and every method it implements", {
  cited <- citation("tavik")
  expect_length(cited, 4L)
  titles <- vapply(unclass(cited), function(entry) entry$title, character(1))
  expect_true(all(c("Conditional Distance Correlation", "Measuring and Testing Dependence by Correlation of Distances",
                    "Sequential {Monte Carlo} p-Values") %in% titles))
})
