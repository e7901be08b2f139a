# The local bootstrap: which uniform numbers it draws, in which order, and
# what degenerate kernels give.

boot_native <- function(x, y, z, replicates, kernel_scale = 1, threads = 1L) {
  tavik:::cdcov_test_native(x, y, z, kernel_scale, replicates, threads, FALSE, FALSE, 1)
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
  zero_x <- tavik:::cdcov_test_native(matrix(0, 2, 1), y, z, 1, 0L, 1L, FALSE, FALSE, 1)$stat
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

# Runs `prepare`, then limits the R process's address space to `headroom_gib`
# above what it has mapped (so that an oversized request fails at once,
# whatever the machine's overcommit policy), then runs `checks`, a block of
# stopifnot() calls.
expect_checks_in_limited_process <- function(prepare, checks, headroom_gib) {
  skip_if_not(file.exists("/proc/self/status"), "needs Linux")
  skip_if(!nzchar(Sys.which("prlimit")), "needs prlimit")
  limit_self <- sprintf('
    vm_kib <- as.numeric(gsub("[^0-9]", "", grep("^VmSize:", readLines("/proc/self/status"), value = TRUE)))
    limit <- format((vm_kib + %s * 1024 * 1024) * 1024, scientific = FALSE)
    stopifnot(system2("prlimit", c(paste0("--pid=", Sys.getpid()), paste0("--as=", limit))) == 0)
  ', headroom_gib)
  proc <- run_r_process(c(prepare, limit_self, checks, 'cat("checked\\n")'))
  expect_identical(proc$status, 0L, info = paste(proc$output, collapse = "\n"))
  expect_true("checked" %in% proc$output)
}

test_that("an index matrix too large to hold fails before the first draw", {
  # 40 * (2^31 - 1) indices of 4 bytes: about 344 GB.
  expect_checks_in_limited_process("", headroom_gib = 1, checks = '
    x <- matrix(seq_len(40) / 40, 40)
    set.seed(8)
    before <- .Random.seed
    err <- tryCatch(tavik:::cdcov_test_native(x, x, x, 1, .Machine$integer.max, 1L, FALSE, FALSE, 1),
                    error = function(e) e)
    stopifnot(identical(class(err), c("std::bad_alloc", "C++Error", "error", "condition")))
    stopifnot(identical(.Random.seed, before))
  ')
})

test_that("a failure after the draws still stores the advanced random-number state", {
  # One observation and 2^28 replicates: the 1 GiB of indices fits under the
  # limit, all 2^28 uniforms are drawn, then the 2 GiB of replicate values
  # cannot be had.
  prepare <- '
    replicates <- 2^28
    set.seed(3)
    for (i in 1:16) invisible(runif(replicates / 16))
    after_draws <- .Random.seed
  '
  expect_checks_in_limited_process(prepare, headroom_gib = 1.5, checks = '
    one <- matrix(1, 1, 1)
    set.seed(3)
    err <- tryCatch(tavik:::cdcov_test_native(one, one, one, 1, as.integer(replicates), 1L, FALSE, FALSE, 1),
                    error = function(e) e)
    stopifnot(identical(class(err), c("std::bad_alloc", "C++Error", "error", "condition")))
    stopifnot(identical(.Random.seed, after_draws))
  ')
})
