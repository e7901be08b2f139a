# The test's default bandwidths: leave-one-out likelihood cross-validation of
# the conditional density of X given Z, one bandwidth per column of z.

# The criterion and its gradient in log(h), written out directly.
cv_reference <- function(log_h, x, z) {
  d2 <- as.matrix(dist(x))^2
  n <- nrow(d2)
  b <- 1.06 * sqrt(pi) / 2 * sum(sqrt(d2)) / (n * (n - 1)) * n^(-1 / 5)
  phi <- exp(pmax(-d2 / (2 * b^2), -600))
  u <- sweep(z, 2L, exp(log_h), "/")
  e <- as.matrix(dist(u))^2
  diag(e) <- Inf
  # Each row relative to its nearest neighbour, which cancels in the ratios.
  w <- exp(-0.5 * (e - apply(e, 1L, min)))
  a <- rowSums(w * phi)
  s <- rowSums(w)
  gradient <- vapply(seq_len(ncol(z)), function(k) {
    sq <- outer(u[, k], u[, k], "-")^2
    mean(rowSums(w * phi * sq) / a - rowSums(w * sq) / s)
  }, numeric(1))
  list(value = mean(log(a / s)), gradient = gradient)
}

# x depends on z1 only; z2 is pure noise.
noise_fixture <- function(n = 150, seed = 3) {
  set.seed(seed)
  z <- cbind(z1 = rnorm(n), z2 = rnorm(n))
  list(x = sin(2 * z[, 1]) + 0.3 * rnorm(n), y = z[, 1]^2 + 0.3 * rnorm(n), z = z)
}

# The kernel of the distances of X, literally: squared distances as a
# distance matrix holds them, the normal-reference bandwidth for their mean,
# a Gaussian kernel floored at exp(-600).
distance_kernel_reference <- function(d2) {
  n <- nrow(d2)
  scale <- sqrt(pi) / 2 * sum(sqrt(d2)) / (n * (n - 1))
  b <- if (!is.finite(scale) || scale <= 0) 1 else 1.06 * scale * n^(-1 / 5)
  exp(pmax(-d2 / (2 * b^2), -600))
}

test_that("the kernel of the distances of X is its literal formula, bit for bit, for every thread count", {
  set.seed(8)
  data <- list(one = matrix(rnorm(37)), two = matrix(rnorm(70) * 1e3, 35), constant = matrix(2, 9, 2),
               tied = matrix(c(1, 1, 2, 5, 5, 5), 6), pair = matrix(c(0, 3)))
  for (name in names(data)) {
    d2 <- unname(as.matrix(dist(data[[name]]))^2)
    want <- distance_kernel_reference(d2)
    for (threads in thread_counts) {
      expect_identical(tavik:::distance_kernel(list(data = data[[name]], is_distance = FALSE), threads), want,
                       label = sprintf("%s, %d threads", name, threads))
    }
  }
  # Given distances, raised to an exponent or not.
  x <- rnorm(30)
  for (exponent in c(1, 0.5, 1.5)) {
    xs <- tavik:::as_sample(dist(x), "x", exponent, quote(f()))
    got <- tavik:::distance_kernel(xs, 2L)
    want <- distance_kernel_reference(unname(as.matrix(dist(x))^2))
    # (Raising to the exponent and back costs a rounding.)
    if (exponent == 1) expect_identical(got, want) else expect_equal(got, want, tolerance = 1e-14)
  }
})

test_that("the native criterion and gradient agree with a direct computation", {
  f <- noise_fixture(40)
  x <- cbind(f$x, f$y)
  xs <- list(data = x, is_distance = FALSE)
  phi <- tavik:::distance_kernel(xs, 1L)
  for (log_h in list(c(0, 0), c(-2.5, 1), c(-6, -6))) {
    got <- tavik:::cv_criterion(log_h, f$z, phi, 1L)
    want <- cv_reference(log_h, x, f$z)
    expect_equal(got$value, want$value, tolerance = 1e-12)
    expect_equal(got$gradient, want$gradient, tolerance = 1e-10)
    expect_equal(mean(got$terms), got$value, tolerance = 1e-14)
    expect_identical(tavik:::cv_criterion(log_h, f$z, phi, 3L), got)
  }
})

test_that("the default bandwidths are deterministic and drop a column of noise", {
  f <- noise_fixture()
  runs <- lapply(list(c(1, 1), c(99, 2), c(5, 3)), function(seed_threads) {
    set.seed(seed_threads[1])
    cdcov_test(f$x, f$y, f$z, replicates = 0, threads = seed_threads[2], adjust = "none")$bandwidth
  })
  expect_identical(runs[[1]], runs[[2]])
  expect_identical(runs[[1]], runs[[3]])
  h <- runs[[1]]
  expect_named(h, c("z1", "z2"))
  expect_true(is.finite(h[["z1"]]) && h[["z1"]] < sd(f$z[, 1]))
  expect_identical(h[["z2"]], Inf)
  # An infinite bandwidth leaves the column out: the same as z1 alone.
  set.seed(4)
  both <- cdcov_test(f$x, f$y, f$z, replicates = 9, bandwidth = h, threads = 1, adjust = "none")
  set.seed(4)
  one <- cdcov_test(f$x, f$y, f$z[, 1], replicates = 9, bandwidth = h[["z1"]], threads = 1, adjust = "none")
  for (field in c("statistic", "local", "bootstrap", "p.value")) {
    expect_identical(unname(both[[field]]), unname(one[[field]]), label = field)
  }
})

test_that("the search computes each bandwidth once, stops at the optimum and sets columns of noise wide", {
  # A criterion of known optimum: column 1 at 0.5 of its scale; the others
  # only lose (less and less) as their bandwidths shrink.
  set.seed(11)
  n <- 200
  z <- matrix(rnorm(n * 10), n)
  a <- rexp(n)
  b <- matrix(rexp(n * 9), n)
  computed <- list()
  criterion <- function(zs, theta) {
    computed[[length(computed) + 1L]] <<- theta
    fall <- exp(-theta[-1])
    terms <- -a * (theta[1] - log(0.5))^2 - as.vector(b %*% fall)
    list(value = mean(terms), gradient = c(-2 * mean(a) * (theta[1] - log(0.5)), colMeans(b) * fall),
         terms = terms)
  }
  h <- search_bandwidths(z, criterion)
  expect_equal(h[1] / column_scales(z)[1], 0.5, tolerance = 1e-3)
  expect_identical(as.vector(h[-1]), rep(Inf, 9))
  # Every criterion computed counts, and none twice.
  expect_identical(attr(h, "evaluations"), length(computed))
  expect_identical(anyDuplicated(computed), 0L)
  expect_equal(attr(h, "criterion"), mean(criterion(z, c(log(0.5), rep(log(cv_widest), 9)))$terms),
               tolerance = 1e-6)
})

test_that("a dist x, factor and binary columns of z and constant columns are handled", {
  f <- noise_fixture(60)
  # Neighbourhoods this small draw the few-neighbours warning, which is not
  # what this test is about.
  quiet <- function(expr) withCallingHandlers(expr, tavik_few_neighbours_warning = function(w) {
    invokeRestart("muffleWarning")
  })
  # A dist object gives the bandwidths of the data, whatever the exponent
  # (the given distances are raised to it before the search sees them).
  for (exponent in c(1, 0.5, 1.5)) {
    data_h <- quiet(cdcov_test(f$x, f$y, f$z, replicates = 0, threads = 1, adjust = "none",
                               exponent = exponent)$bandwidth)
    dist_h <- quiet(cdcov_test(dist(f$x), f$y, f$z, replicates = 0, threads = 1, adjust = "none",
                               exponent = exponent)$bandwidth)
    expect_equal(dist_h, data_h, tolerance = 1e-10, label = paste("exponent", exponent))
    expect_equal(cdcor(dist(f$x), f$y, f$z, bandwidth = "cv", exponent = exponent, threads = 1)$bandwidth,
                 cdcor(f$x, f$y, f$z, bandwidth = "cv", exponent = exponent, threads = 1)$bandwidth,
                 tolerance = 1e-10, label = paste("cdcor, exponent", exponent))
  }
  # X shifted by a binary z3: z3 gets a small bandwidth (groups kept apart);
  # a constant column carries nothing and is left out.
  set.seed(8)
  d <- data.frame(x = f$x, y = f$y, z1 = f$z[, 1], g = factor(rep(c("a", "b", "c"), 20)))
  d$z3 <- rep(0:1, 30)
  d$x <- d$x + 3 * d$z3
  d$k <- 1
  res <- quiet(cdcov_test(y ~ x | z1 + z3 + k, data = d, replicates = 0, threads = 1, adjust = "none"))
  expect_lt(res$bandwidth[["z3"]], 0.2)
  expect_identical(res$bandwidth[["k"]], Inf)
  res <- cdcov_test(y ~ x | z1 + g, data = d, replicates = 0, threads = 1, adjust = "none")
  expect_named(res$bandwidth, c("z1", "ga", "gb", "gc"))
  expect_true(all(res$bandwidth[c("ga", "gb", "gc")] == Inf))
  # The rule stays reachable, and refuses a constant column as before.
  expect_error(cdcov_test(d$x, d$y, d[c("z1", "k")], bandwidth = "rule", replicates = 0, adjust = "none"),
               "column 2 \\('k'\\) of 'z' is constant")
  expect_error(cdcov_test(d$x, d$y, d$z1, bandwidth = "cross", adjust = "none"), "'bandwidth' must be NULL, \"cv\"")
})

test_that("an explicit numeric bandwidth gives the results it always gave, bit for bit", {
  # Recorded from the package before the default changed.
  set.seed(11)
  n <- 40
  z <- cbind(a = rnorm(n), b = runif(n))
  x <- cbind(sin(z[, 1]) + rnorm(n) * 0.3, rnorm(n))
  y <- z[, 2]^2 + rnorm(n) * 0.2
  set.seed(5)
  t1 <- cdcov_test(x, y, z, replicates = 9, bandwidth = c(0.7, 0.3), threads = 1, adjust = "none")
  t2 <- cdcor(dist(x), y, z[, 1], bandwidth = 0.5, exponent = 0.5, threads = 1)
  hex <- function(v) sprintf("%a", unname(v))
  expect_identical(hex(t1$statistic), "0x1.f725e9d85cc4dp-11")
  expect_identical(hex(sum(t1$local)), "0x1.37366d4283c4p-1")
  expect_identical(hex(t1$bootstrap), c(
    "0x1.3f1e8deef9267p-10", "0x1.a1a58058de1a5p-11", "0x1.1aaec778d0d22p-10",
    "0x1.88d6767a0d739p-10", "0x1.085e554e9133bp-10", "0x1.f190d9dec7898p-11",
    "0x1.501dd5b422ad3p-10", "0x1.f64b815451e02p-11", "0x1.36f0482a15642p-10"))
  expect_identical(hex(t1$p.value), "0x1.6666666666666p-1")
  expect_identical(hex(t2$statistic), "0x1.75db34c9ab912p-2")
  expect_identical(hex(t2$local[1:3]),
                   c("0x1.286d8ab924c8ep-2", "0x1.2150598a843c8p-2", "0x1.ca1a8f000873ap-2"))
})

test_that("a request too large for memory is refused before the bandwidths are searched", {
  f <- noise_fixture(60)
  searched <- FALSE
  err <- with_binding("cv_bandwidth", function(...) searched <<- TRUE,
    with_binding("available_memory", function() c(physical = 1e6, address = NA),
                 tryCatch(cdcov_test(f$x, f$y, f$z, replicates = 0, adjust = "none"), error = identity)))
  expect_s3_class(err, "tavik_memory_error")
  expect_match(conditionMessage(err), "^cdcov_test\\(\\) needs about .* for n = 60 observations")
  expect_false(searched)
})

test_that("the memory check counts the search and looks again once R has collected what it left", {
  f <- noise_fixture(60)
  # The search's own figure (one n-by-n matrix) where it exceeds what follows.
  parts <- function(...) c(matrices = 100, replicates = 0)
  seen <- NULL
  with_binding("native_memory_parts", parts,
    with_binding("usable_memory", function(...) {
      list(usable = 1e9, detail = "")
    }, with_binding("memory_error", function(what, n, replicates, parts, ...) seen <<- parts, {
      tavik:::with_memory_check(NULL, "cdcor", 60, 0L, quote(f()), 1L, at_least = 8 * 60^2)
      tavik:::with_memory_check(NULL, "cdcor", 1e5, 0L, quote(f()), 1L, at_least = 8 * 1e10)
    })))
  expect_identical(seen, c(matrices = 8e10, replicates = 0))
  # A test that fits once the garbage of the search is collected runs.
  collected <- FALSE
  memory <- function() c(physical = if (collected) 1e12 else 1e6, address = NA)
  res <- with_binding("release_garbage", function() collected <<- TRUE,
    with_binding("available_memory", memory,
                 cdcov_test(f$x, f$y, f$z, replicates = 0, adjust = "none", bandwidth = "rule")))
  expect_true(collected)
  expect_s3_class(res, "cdcov_test")
  # One that does not fit even then is refused.
  err <- with_binding("release_garbage", function() NULL,
    with_binding("available_memory", function() c(physical = 1e6, address = NA),
                 tryCatch(cdcor(f$x, f$y, f$z, bandwidth = "cv"), error = identity)))
  expect_s3_class(err, "tavik_memory_error")
})

test_that("the few-neighbours warning fires where the neighbourhoods that carry T are small, and only there", {
  # The effective observations that carry T, literally: Kish's count of
  # each neighbourhood, weighted as T weights its local value.
  carried <- function(z, h) {
    k <- exp(-0.5 * outer(z / h, z / h, "-")^2)
    density <- rowSums(k)
    weight <- density^4 / sum(density^4)
    sum(weight * density^2 / rowSums(k^2))
  }
  set.seed(14)
  z <- rnorm(80)
  x <- z + rnorm(80)
  y <- z + rnorm(80)
  for (h in c(0.004, 0.02, 0.05, 0.1, 0.5)) {
    expected <- carried(z, h)
    warned <- NULL
    res <- withCallingHandlers(
      cdcov_test(x, y, z, bandwidth = h, replicates = 0, adjust = "none"),
      tavik_few_neighbours_warning = function(w) {
        warned <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      })
    label <- sprintf("h = %g (%.2f effective observations)", h, expected)
    expect_identical(!is.null(warned), expected < 5, label = label)
    if (!is.null(warned)) expect_match(warned, sprintf("hold about %.1f effective", expected), label = label)
    expect_equal(res$effective_observations, unname(rowSums(exp(-0.5 * outer(z / h, z / h, "-")^2))^2 /
                   rowSums(exp(-0.5 * outer(z / h, z / h, "-")^2)^2)), tolerance = 1e-12)
  }  # The shares of the statistic's weight, from the native library: the
  # fourth power of the kernel density, normalised, the same for every
  # thread count; two columns, one left out.
  z2 <- cbind(z, rev(z))
  h2 <- c(0.4, Inf)
  w <- exp(-0.5 * outer(z / 0.4, z / 0.4, "-")^2)
  shares <- rowSums(w)^4 / sum(rowSums(w)^4)
  first <- tavik:::effective_observations(z2, h2, threads = 1L)
  expect_equal(attr(first, "weight"), shares, tolerance = 1e-12)
  expect_equal(as.vector(first), rowSums(w)^2 / rowSums(w^2), tolerance = 1e-12)
  for (threads in 2:3) expect_identical(tavik:::effective_observations(z2, h2, threads), first)
})
