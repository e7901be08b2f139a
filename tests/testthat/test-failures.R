# Failure paths of the two entry points: inputs too large to compute with,
# allocations that fail part-way (natively, in R, on a worker thread),
# repeated failures, and special values. Every failure must reach R as an
# error condition, release what the call held, and leave the session working.

fx <- matrix(c(0.3, 1.9, -0.4, 2.2, 0.8, -1.1, 1.4, 0.1), 8, 1)
fy <- matrix(c(1.2, -0.7, 0.4, 2.5, -1.3, 0.6, 0.9, -0.2, 0.5, 1.1, -0.8, 0.3, 1.7, -0.1, 0.2, 0.6), 8, 2)
fz <- matrix(c(0.1, 0.5, 0.2, 0.9, 0.4, 0.7, 0.3, 0.8), 8, 1)

fargs <- function(...) {
  a <- list(x = fx, y = fy, z = fz, kernel_scale = 1, num_bootstrap = 3L, num_threads = 2L,
            x_is_distance = FALSE, y_is_distance = FALSE, exponent = 1)
  utils::modifyList(a, list(...), keep.null = TRUE)
}

# The same call, its result reproducible from the seed.
seeded_call <- function(entry, a, seed = 42) {
  set.seed(seed)
  call_native(entry, a)
}

# n observations with no variables: free to make in R, while the n-by-n
# matrices of the computation are far beyond any machine. 2^30 rows exceed
# the element count a std::vector of doubles can have (length error, before
# any allocation); 2^29 rows ask for 2^61 bytes, beyond the address space.
empty_columns <- function(n) {
  m <- matrix(0, n, 0)
  fargs(x = m, y = m, z = m)
}

oversized_cases <- list(
  list(n = 2^30, class = "std::length_error", message = "cannot create std::vector larger than max_size()"),
  list(n = 2^29, class = "std::bad_alloc", message = "std::bad_alloc")
)

test_that("an n too large for the n-by-n matrices fails with a standard error, and the session goes on", {
  want <- list(cdcor = seeded_call("cdcor", fargs()), cdcov_test = seeded_call("cdcov_test", fargs()))
  for (case in oversized_cases) {
    for (entry in names(want)) {
      err <- catch_error(call_native(entry, empty_columns(case$n)))
      expect_documented_error(err, case$class, case$message)
      expect_identical(seeded_call(entry, fargs()), want[[entry]])
    }
  }
})

test_that("an R allocation failing after the native work releases the native memory", {
  # Two observations and five million replicates: the native draws and
  # replicates (80 MB) succeed, then the R vector for the replicates (40 MB)
  # does not fit under a vector-heap limit 30 MB above what R holds. R's
  # error unwinds through the C++ frames; had it jumped over them, each call
  # would leave the 80 MB behind.
  x2 <- matrix(c(0.5, 1.5), 2)
  a <- fargs(x = x2, y = x2, z = x2, num_bootstrap = 5e6L, num_threads = 1L)
  g <- gc(full = TRUE)
  mb <- g["Vcells", colnames(g) == "(Mb)"]  # in use, then the heap's present size
  limit <- mb[[2]] + 40
  mem.maxVSize(limit)
  on.exit(mem.maxVSize(Inf), add = TRUE)
  ballast <- numeric((limit - mb[[1]] - 30) * 2^20 / 8)
  before <- resident_mib()
  for (i in 1:3) {
    err <- catch_error(call_native("cdcov_test", a))
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), "vector memory")
  }
  grown <- resident_mib() - before
  rm(ballast)
  mem.maxVSize(Inf)
  expect_resident_growth_below(grown, 120)
  expect_well_formed_result(seeded_call("cdcov_test", fargs()), nrow(fx), 3L)
})

test_that("repeated failing calls do not grow R's memory or the process", {
  failing <- list(
    not_a_matrix = fargs(x = 1:8),
    not_compatible = fargs(y = list(1)),
    extent = fargs(kernel_scale = c(1, 2)),
    shape = fargs(z = fz[-1, , drop = FALSE]),
    distance_shape = fargs(y_is_distance = TRUE),
    length_error = empty_columns(2^30),
    bad_alloc = empty_columns(2^29)
  )
  fail_all <- function(rounds) {
    for (i in seq_len(rounds)) for (entry in c("cdcor", "cdcov_test")) for (a in failing) {
      err <- catch_error(call_native(entry, a))
      if (!inherits(err, "C++Error")) stop("a failing call did not fail: ", entry)
    }
  }
  fail_all(5)  # whatever R caches on first use
  cells <- r_cells_in_use()
  rss <- resident_mib()
  calls <- 200
  fail_all(ceiling(calls / (2 * length(failing))))
  grown <- r_cells_in_use() - cells
  # A preserved object left behind per call would be one cell per call.
  expect_lt(grown[["Ncells"]], calls / 2)
  expect_lt(grown[["Vcells"]], 10000)
  expect_resident_growth_below(resident_mib() - rss, 20)
})

test_that("no failure path calls a stop() defined in the global environment", {
  called <- 0L
  assign("stop", function(...) called <<- called + 1L, envir = globalenv())
  on.exit(rm("stop", envir = globalenv()), add = TRUE)
  cases <- list(
    list(fargs(z = fz[-1, , drop = FALSE]), "std::invalid_argument"),
    list(empty_columns(2^30), "std::length_error"),
    list(fargs(exponent = "1"), "Rcpp::not_compatible"),
    list(empty_columns(2^29), "std::bad_alloc")
  )
  for (case in cases) for (entry in c("cdcor", "cdcov_test")) {
    expect_documented_error(catch_error(call_native(entry, case[[1]])), case[[2]])
  }
  expect_identical(called, 0L)
})

test_that("NaN, NA and infinities in any input give a result, never a crash", {
  d_x <- as.matrix(dist(fx))
  d_y <- as.matrix(dist(fy))
  poke <- function(m, value, at) {
    m[at] <- value
    m
  }
  specials <- list(NaN, NA_real_, Inf, -Inf)
  slots <- list(
    x = function(v) list(x = poke(fx, v, 3)),
    y = function(v) list(y = poke(fy, v, c(2, 11))),
    z = function(v) list(z = poke(fz, v, 5)),
    z_all = function(v) list(z = poke(fz, v, seq_along(fz))),
    x_distance = function(v) list(x = poke(d_x, v, c(2, 9)), x_is_distance = TRUE),
    y_distance = function(v) list(y = poke(d_y, v, 4), y_is_distance = TRUE),
    kernel_scale = function(v) list(kernel_scale = v),
    exponent = function(v) list(exponent = v)
  )
  for (slot in names(slots)) for (v in specials) {
    a <- do.call(fargs, c(slots[[slot]](v), list(num_threads = 3L)))
    for (entry in c("cdcor", "cdcov_test")) {
      res <- seeded_call(entry, a)
      expect_well_formed_result(res, nrow(fx), if (entry == "cdcov_test") 3L)
      # The same with every thread count.
      expect_identical(seeded_call(entry, utils::modifyList(a, list(num_threads = 1L))), res,
                       info = paste(entry, slot, v))
    }
  }
})

# ---------------------------------------------------------------------------
# Failures that need a process of their own.
# ---------------------------------------------------------------------------

# The build with test hooks, hooked_library(), is made by helper-process.R.

test_that("a worker thread's allocation failure becomes an R error on the calling thread", {
  lib <- hooked_library()
  want <- list(cdcor = seeded_call("cdcor", fargs()), cdcov_test = seeded_call("cdcov_test", fargs()))
  # The hook reads TAVIK_TEST_FAIL_SCRATCH: the thread number whose scratch
  # allocation fails, or "all".
  res <- in_r_process(function(a, call_native) {
    # Every region with the threads asked for (as in this session).
    tavik:::work_per_thread(0)
    called <- 0L
    assign("stop", function(...) called <<- called + 1L, envir = globalenv())
    on.exit(rm("stop", envir = globalenv()))
    run <- function(entry, request, threads) {
      Sys.setenv(TAVIK_TEST_FAIL_SCRATCH = request)
      on.exit(Sys.unsetenv("TAVIK_TEST_FAIL_SCRATCH"))
      set.seed(42)
      tryCatch(call_native(entry, a, num_threads = threads), error = function(e) e)
    }
    cases <- expand.grid(entry = c("cdcor", "cdcov_test"), request = c("1", "0", "all", "", "5"),
                         threads = c(1L, 2L), stringsAsFactors = FALSE)
    outcomes <- lapply(seq_len(nrow(cases)), function(i) run(cases$entry[i], cases$request[i], cases$threads[i]))
    # Repeated worker failures leave nothing behind.
    fail_often <- function(times) for (i in seq_len(times)) run(c("cdcor", "cdcov_test")[i %% 2 + 1], "1", 2L)
    fail_often(20)
    before <- gc(full = TRUE)[, "used"]
    fail_often(100)
    grown <- gc(full = TRUE)[, "used"] - before
    list(cases = cases, outcomes = outcomes, grown = grown, called = called,
         after = list(cdcor = run("cdcor", "", 2L), cdcov_test = run("cdcov_test", "", 2L)))
  }, args = list(a = fargs(), call_native = call_native), libs = lib,
  env = c(OMP_THREAD_LIMIT = "64", OMP_DYNAMIC = "false"))
  threaded <- openmp_in_r()
  for (i in seq_len(nrow(res$cases))) {
    case <- res$cases[i, ]
    got <- res$outcomes[[i]]
    info <- paste(case$entry, "failing", shQuote(case$request), "with", case$threads, "threads")
    fails <- case$request %in% c("0", "all") || (case$request == "1" && case$threads == 2L && threaded)
    if (fails) {
      expect_identical(class(got), c("std::bad_alloc", "C++Error", "error", "condition"), info = info)
      expect_identical(conditionMessage(got), "std::bad_alloc", info = info)
    } else {
      expect_identical(got, want[[case$entry]], info = info)
    }
  }
  expect_lt(res$grown[["Ncells"]], 50)
  expect_lt(res$grown[["Vcells"]], 10000)
  expect_identical(res$called, 0L)
  expect_identical(res$after, want)
})

test_that("in a session short of memory, failed allocations are released and the session goes on", {
  skip_without_address_limit()
  want <- list(cdcor = seeded_call("cdcor", fargs()), cdcov_test = seeded_call("cdcov_test", fargs()))
  out <- in_r_process(function(a, call_native, limit_address_space) {
    status_kib <- function(field) {
      line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
      as.numeric(sub("^[^:]*:\\s*(\\d+).*$", "\\1", line))
    }
    seeded <- function(f) {
      set.seed(42)
      tryCatch(f(), error = function(e) e)
    }
    cdcor <- function(x) call_native("cdcor", x = x, y = x, z = x, num_threads = 2L)
    test <- function(x, b) call_native("cdcov_test", x = x, y = x, z = x, num_bootstrap = b, num_threads = 2L)
    # Threads and their memory arenas exist before the limit.
    warm <- test(matrix(rnorm(64), 64), 4L)
    # 450 MiB above what the process has mapped.
    out <- list(limited = limit_address_space(450))
    # 20000 observations: 3.2 GB for the first matrix.
    out$whole <- seeded(function() cdcor(matrix(0, 20000, 1)))
    # 6000 observations: 288 MB per matrix; the first fits, the second not.
    rss <- status_kib("VmRSS")
    out$part_way <- lapply(1:2, function(i) seeded(function() cdcor(matrix(as.double(1:6000), 6000, 1))))
    out$part_way_rss <- (status_kib("VmRSS") - rss) / 1024
    # 160 observations: the matrices and sums are made, then the draws of
    # 2^31 - 1 replicates cannot be.
    draws <- function() seeded(function() test(matrix(as.double(1:160), 160, 1), .Machine$integer.max))
    out$draws <- lapply(1:3, function(i) draws())
    draw_often <- function(times) for (i in seq_len(times)) draws()
    draw_often(5)
    before <- gc(full = TRUE)[, "used"]
    rss <- status_kib("VmRSS")
    draw_often(50)
    out$draws_rss <- (status_kib("VmRSS") - rss) / 1024
    out$draws_cells <- gc(full = TRUE)[, "used"] - before
    out$after <- list(cdcor = seeded(function() call_native("cdcor", a)),
                      cdcov_test = seeded(function() call_native("cdcov_test", a)))
    out
  }, args = list(a = fargs(), call_native = call_native, limit_address_space = limit_address_space))
  skip_if_not(out$limited, "prlimit could not limit the process")
  expect_documented_error(out$whole, "std::bad_alloc", "std::bad_alloc")
  for (err in out$part_way) expect_documented_error(err, "std::bad_alloc", "std::bad_alloc")
  expect_resident_growth_below(out$part_way_rss, 100)
  for (err in out$draws) expect_documented_error(err, "std::bad_alloc", "std::bad_alloc")
  expect_resident_growth_below(out$draws_rss, 30)
  expect_lt(out$draws_cells[["Ncells"]], 50)
  expect_identical(out$after, want)
})

# ---------------------------------------------------------------------------
# R-level failures around the glue: coercion warnings made errors, and a
# hostile sys.calls in the global environment.
# ---------------------------------------------------------------------------

test_that("an R warning made an error while the arguments are converted leaves nothing preserved", {
  old <- options(warn = 2)
  on.exit(options(old), add = TRUE)
  complex_x <- matrix(complex(real = fx, imaginary = 1), nrow(fx))
  # x is converted last, after y and z are held; each leaked call would keep
  # at least two objects preserved. R's own bookkeeping adds a few cells.
  for (i in 1:20) catch_error(call_native("cdcor", fargs(x = complex_x)))
  cells <- r_cells_in_use()
  for (i in 1:200) catch_error(call_native("cdcor", fargs(x = complex_x)))
  expect_lt((r_cells_in_use() - cells)[["Ncells"]], 100)
  # The random-number scope was left: a bootstrap after the failures still
  # stores the state its draws advanced.
  set.seed(1)
  runif(2 * 3)
  after_draws <- .Random.seed
  set.seed(1)
  catch_error(call_native("cdcor", fargs(x = complex_x)))
  pts <- matrix(c(1, 2), 2, 1)
  call_native("cdcov_test", x = pts, y = pts, z = pts, num_bootstrap = 3L)
  expect_identical(.Random.seed, after_draws)
})

test_that("the error of a failing call is raised whatever sys.calls is in the global environment", {
  replacements <- list(function() stop("no calls"), function() 42)
  for (replacement in replacements) {
    class <- in_r_process(function(replacement, call_native) {
      assign("sys.calls", replacement, envir = globalenv())
      on.exit(rm("sys.calls", envir = globalenv()))
      err <- tryCatch(call_native("cdcor", x = 1:3, y = 1:3, z = 1:3), error = function(e) e)
      class(err)
    }, args = list(replacement = replacement, call_native = call_native))
    expect_identical(class, c("Rcpp::not_a_matrix", "C++Error", "error", "condition"))
  }
})
