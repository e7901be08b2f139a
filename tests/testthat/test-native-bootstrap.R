# The local bootstrap: which uniform numbers it draws, in which order, and
# what degenerate kernels give.

boot_native <- function(x, y, z, replicates, kernel_scale = 1, threads = 1L) {
  call_native("cdcov_test", x = x, y = y, z = z, kernel_scale = kernel_scale, num_bootstrap = replicates,
              num_threads = threads)
}

test_that("draws are n * B uniforms, observation by observation", {
  # Two observations with equal weights: observation v of replicate s is
  # replaced by observation 1 exactly when its uniform is at least 1/2, and a
  # replicate whose two positions drew the same observation has all X
  # distances 0.
  x <- matrix(c(0, 1), 2, 1)
  y <- matrix(c(0, 3), 2, 1)
  z <- matrix(c(0, 0), 2, 1)
  set.seed(11)
  u <- runif(6)
  state_after_six <- .Random.seed
  second <- matrix(u >= 0.5, nrow = 3)  # column v: replicates 1..3 of observation v
  same <- second[, 1] == second[, 2]
  zero_x <- call_native("cdcov_test", x = matrix(0, 2, 1), y = y, z = z)$stat
  for (threads in thread_counts) {
    set.seed(11)
    res <- boot_native(x, y, z, 3L, threads = threads)
    expect_identical(.Random.seed, state_after_six)
    expect_identical(res$boot, ifelse(same, zero_x, res$stat))
  }
})

test_that("degenerate kernels give the documented replicates", {
  x <- matrix(c(1, 4, 2, 8, 5), 5, 1)
  y <- matrix(c(2, 7, 1, 8, 2), 5, 1)
  # All off-diagonal weights underflow to 0: every draw is the observation
  # itself, so every replicate is the statistic.
  far <- boot_native(x, y, matrix(c(0, 100, 200, 300, 400), 5, 1), 4L)
  expect_identical(far$boot, rep(far$stat, 4))
  # One observation: every index is 0.
  one <- boot_native(matrix(1, 1, 1), matrix(2, 1, 1), matrix(3, 1, 1), 3L)
  expect_identical(one$boot, rep(one$stat, 3))
  # Kernel scale 0: every row sums to 0, every draw is the last observation
  # and every value is 0/0.
  zero <- boot_native(x, y, matrix(1:5 / 10, 5, 1), 3L, kernel_scale = 0)
  expect_true(all(is.nan(zero$boot)))
  expect_true(is.nan(zero$stat))
})

test_that("no observations: no draw, and B replicates of 0/0", {
  set.seed(5)
  before <- .Random.seed
  empty <- matrix(numeric(0), 0, 1)
  res <- boot_native(empty, empty, empty, 4L)
  expect_identical(.Random.seed, before)
  expect_length(res$boot, 4)
  expect_true(all(is.nan(res$boot)))
  expect_identical(res$cdc, numeric(0))
})

test_that("the same seed gives the same replicates; a new seed other ones", {
  set.seed(3)
  n <- 13
  x <- matrix(rnorm(n), n)
  y <- matrix(x + rnorm(n), n)
  z <- matrix(rnorm(n), n)
  runs <- lapply(c(thread_counts, 8L), function(threads) {
    set.seed(42)
    boot_native(x, y, z, 7L, threads = threads)$boot
  })
  for (r in runs[-1]) expect_identical(r, runs[[1]])
  set.seed(43)
  expect_false(identical(boot_native(x, y, z, 7L)$boot, runs[[1]]))
})

# In a second R process whose address space is limited (helper-process.R).

test_that("an index matrix too large to hold fails before the first draw", {
  skip_without_address_limit()
  # 40 * (2^31 - 1) indices of 4 bytes: about 344 GB.
  out <- in_r_process(function(call_native, limit_address_space) {
    limited <- limit_address_space(1024)
    x <- matrix(seq_len(40) / 40, 40)
    set.seed(8)
    before <- .Random.seed
    err <- tryCatch(call_native("cdcov_test", x = x, y = x, z = x, num_bootstrap = .Machine$integer.max),
                    error = function(e) e)
    list(limited = limited, err = err, same_state = identical(.Random.seed, before))
  }, args = list(call_native = call_native, limit_address_space = limit_address_space))
  expect_true(out$limited)
  expect_documented_error(out$err, "std::bad_alloc")
  expect_true(out$same_state)
})

test_that("a failure after the draws still stores the advanced random-number state", {
  skip_without_address_limit()
  # One observation and 2^28 replicates: the 1 GiB of indices fits under the
  # limit, all 2^28 uniforms are drawn, then the 2 GiB of replicate values
  # cannot be had.
  out <- in_r_process(function(call_native, limit_address_space) {
    replicates <- 2^28
    set.seed(3)
    for (i in 1:16) invisible(runif(replicates / 16))
    after_draws <- .Random.seed
    limited <- limit_address_space(1.5 * 1024)
    one <- matrix(1, 1, 1)
    set.seed(3)
    err <- tryCatch(call_native("cdcov_test", x = one, y = one, z = one, num_bootstrap = as.integer(replicates)),
                    error = function(e) e)
    list(limited = limited, err = err, same_state = identical(.Random.seed, after_draws))
  }, args = list(call_native = call_native, limit_address_space = limit_address_space))
  expect_true(out$limited)
  expect_documented_error(out$err, "std::bad_alloc")
  expect_true(out$same_state)
})
