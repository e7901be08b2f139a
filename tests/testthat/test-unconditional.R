# The unconditional case in O(n^2) (the permutation test of independence)
# and early stopping inside one native call.

# The squared distance covariance written out literally: distances raised to
# the exponent, double-centred by loops, the mean of the products.
literal_dcov2 <- function(a, b) {
  n <- nrow(a)
  centre <- function(d) {
    r <- rowMeans(d)
    g <- mean(d)
    out <- d
    for (j in seq_len(n)) for (k in seq_len(n)) out[j, k] <- d[j, k] - r[j] - r[k] + g
    out
  }
  a <- centre(a)
  b <- centre(b)
  total <- 0
  for (j in seq_len(n)) for (k in seq_len(n)) total <- total + a[j, k] * b[j, k]
  total / n^2
}
# Within 1e-12 relative of the reference, element by element (a 0 exactly).
expect_relative <- function(got, want, label) {
  expect_true(length(got) == length(want) && all(abs(got - want) <= 1e-12 * abs(want)), label = label)
}
distances <- function(v, exponent) as.matrix(dist(v))^exponent

# The permutation test rebuilt in R: the permutations drawn with
# sample.int() after set.seed(seed), replicate after replicate.
literal_permutation_test <- function(x, y, seed, replicates, exponent = 1) {
  a <- distances(x, exponent)
  b <- distances(y, exponent)
  set.seed(seed)
  perms <- lapply(seq_len(replicates), function(r) sample.int(nrow(a)))
  stat <- literal_dcov2(a, b)
  boot <- vapply(perms, function(p) literal_dcov2(a[p, p], b), numeric(1))
  list(statistic = stat, bootstrap = boot, p.value = (1 + sum(boot >= stat)) / (1 + replicates),
       after = .Random.seed)
}

cases <- local({
  set.seed(26)
  v <- rnorm(40)
  list(
    list(name = "n = 3", x = v[1:3], y = v[4:6], exponent = 1),
    list(name = "n = 4, exponent 0.5", x = v[1:4], y = v[5:8]^2, exponent = 0.5),
    list(name = "n = 5, ties", x = c(1, 1, 2, 2, 3), y = v[1:5], exponent = 1),
    list(name = "n = 9, two columns", x = matrix(v[1:18], 9), y = v[19:27], exponent = 1.5),
    list(name = "n = 13, dependent", x = v[1:13], y = v[1:13]^2 + v[14:26] / 10, exponent = 1),
    list(name = "n = 17, exponent 2", x = v[1:17], y = v[18:34], exponent = 2),
    list(name = "n = 20, y constant", x = v[1:20], y = rep(3, 20), exponent = 1)
  )
})

test_that("without z, cdcor() and the statistic are the literal V-statistics for every thread count", {
  for (case in cases) {
    a <- distances(case$x, case$exponent)
    b <- distances(case$y, case$exponent)
    vxy <- literal_dcov2(a, b)
    vxx <- literal_dcov2(a, a)
    vyy <- literal_dcov2(b, b)
    want <- if (vxx > 0 && vyy > 0) vxy / sqrt(vxx * vyy) else 0
    first <- NULL
    for (threads in 1:3) {
      r <- cdcor(case$x, case$y, exponent = case$exponent, threads = threads)
      label <- paste(case$name, "threads", threads)
      expect_relative(r$statistic, want, label = label)
      expect_identical(r$local, rep(r$statistic, length(r$local)), label = label)
      t0 <- cdcov_test(case$x, case$y, replicates = 0, exponent = case$exponent, threads = threads)
      expect_relative(unname(t0$statistic), vxy, label = label)
      if (is.null(first)) first <- list(r$statistic, t0$statistic)
      expect_identical(list(r$statistic, t0$statistic), first, label = label)
    }
    # Distances given as dist objects give the same values.
    rd <- cdcor(dist(case$x), dist(case$y), exponent = case$exponent, threads = 2)
    expect_equal(rd$statistic, want, tolerance = 1e-12, label = case$name)
  }
})

test_that("without z, the replicates are the permutation test rebuilt from the same seed", {
  for (case in cases[c(1, 3, 4, 5, 7)]) {
    want <- literal_permutation_test(case$x, case$y, seed = 8, replicates = 12, exponent = case$exponent)
    first <- NULL
    for (threads in 1:3) {
      set.seed(8)
      res <- cdcov_test(case$x, case$y, replicates = 12, exponent = case$exponent, threads = threads,
                        progress = FALSE)
      label <- paste(case$name, "threads", threads)
      expect_relative(res$bootstrap, want$bootstrap, label = label)
      expect_identical(res$p.value, (1 + sum(res$bootstrap >= res$statistic)) / 13, label = label)
      expect_identical(.Random.seed, want$after, label = label)
      if (is.null(first)) first <- res[c("statistic", "bootstrap", "p.value", "local")]
      expect_identical(res[c("statistic", "bootstrap", "p.value", "local")], first, label = label)
    }
  }
  # The data far from unit scale: the same p-value, values in the user's units.
  case <- cases[[5]]
  set.seed(8)
  small <- cdcov_test(case$x * 2^-80, case$y, replicates = 12, threads = 1)
  set.seed(8)
  plain <- cdcov_test(case$x, case$y, replicates = 12, threads = 1)
  expect_identical(small$p.value, plain$p.value)
  expect_equal(unname(small$statistic), unname(plain$statistic) * 2^-80, tolerance = 1e-12)
})

test_that("without z, batches permute with the streams of the batches, under every thread count", {
  case <- cases[[5]]
  a <- distances(case$x, 1)
  b <- distances(case$y, 1)
  set.seed(9)
  streams <- tavik:::batch_streams(4L)
  after <- .Random.seed
  sizes <- c(5L, 5L, 5L, 2L)
  want <- unlist(lapply(1:4, function(i) {
    assign(".Random.seed", streams[[i]], envir = globalenv())
    vapply(seq_len(sizes[i]), function(r) {
      p <- sample.int(13)
      literal_dcov2(a[p, p], b)
    }, numeric(1))
  }))
  # Back to the session's generator (the streams switched the kind).
  RNGkind("Mersenne-Twister")
  assign(".Random.seed", after, envir = globalenv())
  for (threads in 1:3) {
    set.seed(9)
    res <- cdcov_test(case$x, case$y, replicates = 17, batch_size = 5, threads = threads, progress = FALSE)
    expect_equal(res$bootstrap, want, tolerance = 1e-12)
    expect_identical(.Random.seed, after)
    # Early stopping in batches: the first L replicates.
    set.seed(9)
    h <- 2L
    stopped <- cdcov_test(case$x, case$y, replicates = 17, batch_size = 5, stop_after = h,
                          threads = threads, progress = FALSE)
    reached <- cumsum(res$bootstrap >= res$statistic)
    if (!is.na(last <- match(h, reached))) {
      expect_identical(stopped$bootstrap, res$bootstrap[seq_len(last)])
      expect_identical(stopped$p.value, h / last)
    }
    expect_identical(.Random.seed, after)
  }
})

# Early stopping inside one call, with z (the local bootstrap) and without
# (permutations): the stopped run is the full run's first L replicates, with
# the same state of R's stream afterwards and p = h / L.
early_stop_cases <- local({
  set.seed(27)
  n <- 15
  z <- rnorm(n)
  list(
    list(name = "with z, null", x = z + rnorm(n), y = z^2 + rnorm(n), z = z),
    list(name = "with z, x constant", x = rep(1, n), y = rnorm(n), z = z),
    list(name = "without z, null", x = rnorm(n), y = rnorm(n), z = NULL),
    list(name = "without z, x constant", x = rep(2, n), y = rnorm(n), z = NULL)
  )
})

run_seeded <- function(case, seed, ...) {
  set.seed(seed)
  res <- small_fixture(cdcov_test(case$x, case$y, case$z, bandwidth = if (!is.null(case$z)) 0.7, progress = FALSE,
                                  ...))
  list(res = res, after = .Random.seed)
}

test_that("early stopping in one call: the first L replicates of the full run, p = h / L", {
  for (case in early_stop_cases) {
    for (threads in 1:3) {
      label <- paste(case$name, "threads", threads)
      full <- run_seeded(case, 3, replicates = 40, threads = threads)
      reached <- cumsum(full$res$bootstrap >= full$res$statistic)
      for (h in c(1L, 4L, 1000L)) {
        got <- run_seeded(case, 3, replicates = 40, stop_after = h, threads = threads)
        expect_null(got$res$batch_size)
        expect_identical(got$after, full$after, label = label)
        last <- match(h, reached)
        if (is.na(last)) {
          # Fewer than h reach T: every replicate and the usual p-value.
          expect_identical(got$res[c("bootstrap", "p.value", "replicates")],
                           full$res[c("bootstrap", "p.value", "replicates")], label = label)
        } else {
          expect_identical(got$res$bootstrap, full$res$bootstrap[seq_len(last)], label = label)
          expect_identical(got$res$p.value, h / last, label = label)
          expect_identical(got$res$replicates, last, label = label)
          expect_identical(got$res$statistic, full$res$statistic, label = label)
        }
      }
    }
  }
})

test_that("early stopping in one call at the first replicate and at the last", {
  for (case in early_stop_cases[c(2, 4)]) {
    # x constant: T = 0 and every replicate reaches it; h = 1 stops at once.
    got <- run_seeded(case, 4, replicates = 50, stop_after = 1, threads = 2)
    expect_identical(got$res$replicates, 1L)
    expect_identical(got$res$p.value, 1)
    expect_identical(got$res$bootstrap, 0)
  }
  for (case in early_stop_cases[c(1, 3)]) {
    # A seed under which the last of 20 replicates reaches T: with h the
    # number that reach it, the call stops at the last one, p = h / 20.
    seed <- 0
    repeat {
      seed <- seed + 1
      full <- run_seeded(case, seed, replicates = 20, threads = 1)
      hits <- sum(full$res$bootstrap >= full$res$statistic)
      if (full$res$bootstrap[20] >= full$res$statistic && hits < 20) break
    }
    for (threads in 1:3) {
      got <- run_seeded(case, seed, replicates = 20, stop_after = hits, threads = threads)
      expect_identical(got$res$bootstrap, full$res$bootstrap, label = case$name)
      expect_identical(got$res$p.value, hits / 20, label = case$name)
      expect_identical(got$after, full$after, label = case$name)
    }
  }
})

test_that("the new entry points refuse what they cannot use", {
  x <- matrix(rnorm(6), 6)
  ok <- matrix(1:6, 6, 2)
  expect_error(tavik:::independence_native(x, x, ok[1:5, ], 1L, FALSE, FALSE, 1, 0L), "permutations has 5 rows")
  bad <- ok
  bad[3, 2] <- 7L
  expect_error(tavik:::independence_native(x, x, bad, 1L, FALSE, FALSE, 1, 0L), "outside 1..n")
  bad[3, 2] <- NA_integer_
  expect_error(tavik:::independence_native(x, x, bad, 1L, FALSE, FALSE, 1, 0L), "outside 1..n")
  expect_error(tavik:::independence_native(x, x[1:5, , drop = FALSE], ok, 1L, FALSE, FALSE, 1, 0L), "y has 5 rows")
  expect_error(tavik:::independence_native(x, x, ok, 1L, FALSE, FALSE, 1, -1L), "stop_after")
  z <- matrix(rnorm(6), 6)
  replicates <- tavik:::test_native_replicates
  expect_error(replicates(x, x, z, 1, 5L, 1L, FALSE, FALSE, 1, -1L, TRUE), "stop_after must be >= 0")
  expect_error(replicates(x, x, z, 1, 5L, 1L, FALSE, FALSE, 1, 2L, FALSE), "needs the observed statistic")
  expect_error(replicates(x, x, z, 1, -1L, 1L, FALSE, FALSE, 1, 0L, TRUE), "num_bootstrap")
  expect_error(replicates(x, x, z[1:4, , drop = FALSE], 1, 5L, 1L, FALSE, FALSE, 1, 1L, TRUE),
               "z has 4 rows")
})

test_that("the permutations are those of sample.int(n), for either sample.kind", {
  for (kind in c("Rejection", "Rounding")) {
    suppressWarnings(RNGkind(sample.kind = kind))
    for (n in c(1L, 3L, 50L)) {
      set.seed(12)
      got <- tavik:::draw_permutations(n, 4L)
      after <- .Random.seed
      set.seed(12)
      want <- vapply(1:4, function(r) sample.int(n), integer(n))
      expect_identical(got, matrix(want, nrow = n), label = paste(kind, n))
      expect_identical(after, .Random.seed, label = paste(kind, n))
    }
  }
  suppressWarnings(RNGkind(sample.kind = "Rejection"))
  expect_identical(dim(tavik:::draw_permutations(5L, 0L)), c(5L, 0L))
  expect_error(tavik:::draw_permutations(5L, -1L), "replicates must be >= 0")
})

test_that("a huge number of replicates in batches with early stopping returns at once", {
  set.seed(1)
  x <- rep(1, 30)
  y <- rnorm(30)
  z <- rnorm(30)
  # x constant: the first replicate reaches T, so one batch of one replicate
  # settles the test; nothing is made for the batches that never start.
  for (zz in list(z, NULL)) {
    set.seed(2)
    res <- small_fixture(cdcov_test(x, y, zz, replicates = .Machine$integer.max, batch_size = 1, stop_after = 1,
                                    bandwidth = if (!is.null(zz)) 0.5, progress = FALSE))
    expect_identical(res$replicates, 1L)
    expect_identical(res$p.value, 1)
    expect_identical(res$replicates_requested, .Machine$integer.max)
  }
})
