# The ways R users run code: forked workers, time limits and handlers that
# end a call, data in any units, requests too large for memory, and the
# messages of bad input.

# Runs fun(...) in a fresh R process with the tested library, or fails after
# `timeout` seconds (helper-process.R).
in_subprocess <- function(fun, args = list(), timeout = 120) {
  in_r_process(fun, args = args, timeout = timeout)
}

test_that("a process forked after threaded calls runs to completion with the same bits", {
  skip_on_os("windows")
  out <- in_subprocess(function() {
    library(tavik)
    set.seed(1)
    x <- rnorm(80); y <- x^2 + rnorm(80); z <- rnorm(80)
    cor <- cdcor(x, y, z, threads = 2)
    set.seed(2)
    test <- cdcov_test(x, y, z, replicates = 19, threads = 2, adjust = "none")
    again <- function() {
      set.seed(2)
      list(cor = cdcor(x, y, z, threads = 2), test = cdcov_test(x, y, z, replicates = 19, threads = 2, adjust = "none"))
    }
    forked <- parallel::mclapply(1:2, function(i) again(), mc.cores = 2)
    job <- parallel::mccollect(parallel::mcparallel(again()))[[1]]
    same <- function(r) identical(r$cor$local, cor$local) && identical(r$test$bootstrap, test$bootstrap) &&
      identical(r$test$statistic, test$statistic)
    c(vapply(forked, same, logical(1)), same(job))
  }, timeout = 120)
  expect_identical(out, c(TRUE, TRUE, TRUE))
})

test_that("a child that loads tavik after its parent ran another package's OpenMP code finishes", {
  skip_on_os("windows")
  need_suggested("data.table")
  # The parent sorts with data.table on two threads and never loads tavik;
  # each child forked afterwards calls tavik first (loading it) on the
  # inherited thread pool, which has no threads. A child that has not
  # finished a minute after the first was started is stopped (with its own
  # children) and reported as hung.
  out <- in_subprocess(function() {
    data.table::setDTthreads(2L)
    set.seed(1)
    table <- data.table::data.table(a = runif(2e6))
    data.table::setorder(table, a)
    set.seed(1)
    x <- rnorm(60); y <- x^2 + rnorm(60); z <- rnorm(60)
    cases <- list(
      "cdcor, threads = 2" = function() tavik::cdcor(x, y, z, threads = 2)$local,
      "cdcov_test, default threads" = function() {
        set.seed(2)
        tavik::cdcov_test(x, y, z, replicates = 19, adjust = "none")$bootstrap
      },
      "cdcov_test in batches, threads = 2" = function() {
        set.seed(2)
        tavik::cdcov_test(x, y, z, replicates = 19, batch_size = 5, threads = 2, adjust = "none")$bootstrap
      }
    )
    loaded_before <- "tavik" %in% loadedNamespaces()
    jobs <- list(
      mcparallel = lapply(cases, function(f) parallel::mcparallel(f())),
      # mclapply() in a child, so that a hang can be timed out from here.
      mclapply = lapply(cases, function(f) {
        parallel::mcparallel(parallel::mclapply(1:2, function(i) f(), mc.cores = 2)[[2L]])
      })
    )
    # The children of process `pid` (Linux).
    children_of <- function(pid) {
      stats <- Sys.glob("/proc/[0-9]*/stat")
      parents <- vapply(stats, function(f) {
        line <- tryCatch(suppressWarnings(readLines(f, warn = FALSE)), error = function(e) "")
        as.integer(strsplit(sub(".*\\) ", "", line), " ")[[1L]][2L])
      }, integer(1))
      as.integer(basename(dirname(stats[which(parents == pid)])))
    }
    deadline <- Sys.time() + 60
    collect <- function(job) {
      left <- max(0, as.numeric(difftime(deadline, Sys.time(), units = "secs")))
      got <- parallel::mccollect(job, wait = FALSE, timeout = left)
      if (!is.null(got)) return(got[[1L]])
      tools::pskill(c(children_of(job$pid), job$pid), tools::SIGKILL)
      parallel::mccollect(job)
      "hung"
    }
    forked <- lapply(jobs, function(js) lapply(js, collect))
    # The same calls here, after the children, with two threads.
    list(loaded_before = loaded_before, forked = forked, want = lapply(cases, function(f) f()))
  }, timeout = 180)
  expect_false(out$loaded_before)
  for (how in names(out$forked)) for (case in names(out$want)) {
    expect_identical(out$forked[[how]][[case]], out$want[[case]], label = paste(how, case))
  }
})

test_that("a time limit or a handler's error ends a call with that condition, and the session goes on", {
  out <- in_subprocess(function() {
    library(tavik)
    set.seed(1)
    n <- 300
    x <- rnorm(n); y <- rnorm(n); z <- rnorm(n)
    long <- function() cdcov_test(x, y, z, replicates = 20000, threads = 2, adjust = "none")
    elapsed <- try({
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      long()
    }, silent = TRUE)
    setTimeLimit()
    cpu <- tryCatch({
      setTimeLimit(cpu = 0.5, transient = TRUE)
      long()
    }, error = conditionMessage)
    setTimeLimit()
    # The progress hook runs on R's thread during the bootstrap; its error
    # ends the call as that error.
    assign("progress", function(done, total) stop("enough after ", done), envir = tavik:::native_hooks)
    hook <- tryCatch(long(), error = conditionMessage)
    rm("progress", envir = tavik:::native_hooks)
    set.seed(3)
    small <- cdcov_test(x[1:30], y[1:30], z[1:30], replicates = 9, adjust = "none")
    set.seed(3)
    again <- cdcov_test(x[1:30], y[1:30], z[1:30], replicates = 9, adjust = "none")
    list(elapsed = c(class(elapsed), attr(elapsed, "condition")$message), cpu = cpu, hook = hook,
         same = identical(small, again))
  })
  expect_identical(out$elapsed, c("try-error", "reached elapsed time limit"))
  expect_identical(out$cpu, "reached CPU time limit")
  expect_match(out$hook, "^enough after [0-9]+$")
  expect_true(out$same)
})

test_that("the bootstrap's draws answer R's checks before the replicates start", {
  out <- in_subprocess(function(call_native) {
    library(tavik)
    set.seed(1)
    x <- matrix(rnorm(20)); z <- matrix(rnorm(20))
    started <- FALSE
    assign("progress", function(done, total) started <<- TRUE, envir = tavik:::native_hooks)
    # About 10^8 uniform draws: seconds of drawing before the first replicate.
    at <- Sys.time()
    message <- tryCatch({
      setTimeLimit(elapsed = 0.3, transient = TRUE)
      call_native("cdcov_test", x = x, y = x, z = z, num_bootstrap = 5e6, num_threads = 2L)
      "finished"
    }, error = conditionMessage)
    setTimeLimit()
    list(message = message, started = started)
  }, args = list(call_native = call_native))
  expect_identical(out$message, "reached elapsed time limit")
  expect_false(out$started)
})

# Units: data far from unit scale give the answers of the unscaled data
# (p-values and correlations equal, statistics and local values scaled as
# the units say), or an error that names what to rescale when the answer
# cannot be held in double precision.
units_fixture <- function() {
  set.seed(21)
  z <- rnorm(25)
  list(x = cbind(z + rnorm(25), rnorm(25)), y = z^2 + rnorm(25), z = z)
}

test_that("power-of-two units keep every bit at and beyond the edges of the safe range", {
  u <- units_fixture()
  run <- function(x, y, z, ...) {
    set.seed(4)
    list(cor = cdcor(x, y, z, threads = 1, ...),
         test = cdcov_test(x, y, z, replicates = 19, threads = 2, ..., adjust = "none"))
  }
  base <- run(u$x, u$y, u$z)
  for (k in c(-400, -70, -64, -60, 60, 64, 70, 400)) {
    for (case in list(list(x = u$x * 2^k, y = u$y, fx = 2^k, fy = 1),
                      list(x = u$x, y = dist(u$y) * 2^k, fx = 1, fy = 2^k),
                      list(x = u$x * 2^k, y = u$y * 2^-k, fx = 2^k, fy = 2^-k))) {
      got <- run(case$x, case$y, u$z)
      label <- sprintf("2^%d, %s", k, deparse1(c(case$fx, case$fy)))
      expect_identical(got$cor$local, base$cor$local, label = label)
      expect_identical(got$test$p.value, base$test$p.value, label = label)
      # Exact for exponent 1: the same bits as scaling the unscaled answers.
      expect_identical(got$test$local, base$test$local * case$fx * case$fy, label = label)
      expect_identical(got$test$bootstrap, base$test$bootstrap * case$fx * case$fy, label = label)
    }
  }
})

test_that("the quick look at the data's scale decides as the column-by-column bound does", {
  exact <- function(data) tavik:::rescaling_power(tavik:::log2_distance_bound(data))
  set.seed(3)
  u <- matrix(rnorm(40), 20)
  cases <- list(
    "unit scale" = u,
    "one row" = u[1, , drop = FALSE],
    "two equal rows" = u[c(1, 1), ],
    "constant first column" = cbind(1, u),
    "all equal" = matrix(5, 20, 3),
    "first column tiny, second at unit scale" = cbind(u[, 1] * 2^-70, u[, 2]),
    "first column at unit scale, second huge" = cbind(u[, 1], u[, 2] * 2^70),
    "just inside" = u * 2^60, "just outside" = u * 2^63, "tiny" = u * 2^-63,
    "far off" = u * 2^400, "far below" = u * 2^-400,
    "range overflows" = cbind(c(-1, 1) * 1.5e308, 0),
    "many columns" = matrix(rnorm(20 * 5000), 20) * 2^55
  )
  for (name in names(cases)) {
    expect_identical(tavik:::data_rescaling_power(cases[[name]]), exact(cases[[name]]), label = name)
  }
})

test_that("a grid of units gives the unscaled answers or a clear error, never a wrong number", {
  u <- units_fixture()
  set.seed(4)
  base <- cdcov_test(u$x, u$y, u$z, replicates = 19, threads = 1, adjust = "none")
  base_cor <- cdcor(u$x, u$y, u$z, threads = 1)$statistic
  log10_stat <- log10(abs(c(base$statistic, base$bootstrap)))
  log10_local <- log10(abs(base$local))
  for (sx in c(-200, -120, -40, 0, 40, 120, 200)) for (sy in c(-150, 0, 150)) for (sz in c(-60, -15, 0, 15, 60)) {
    label <- sprintf("x * 1e%d, y * 1e%d, z * 1e%d", sx, sy, sz)
    x <- u$x * 10^sx; y <- u$y * 10^sy; z <- u$z * 10^sz
    expect_equal(cdcor(x, y, z, threads = 1)$statistic, base_cor, tolerance = 1e-12, label = label)
    expect_equal(cdcor(x, y, z, exponent = 0.5, threads = 1)$statistic,
                 cdcor(u$x, u$y, u$z, exponent = 0.5, threads = 1)$statistic,
                 tolerance = 1e-12, label = label)
    # The statistic scales with the distances of x and y and the fourth power
    # of the density of z (whose one column scales it by 10^-sz).
    expected <- c(range(log10_stat) + sx + sy - 4 * sz, range(log10_local) + sx + sy)
    representable <- all(expected < 307 & expected > -306)
    set.seed(4)
    got <- tryCatch(cdcov_test(x, y, z, replicates = 19, threads = 1, adjust = "none"), tavik_input_error = identity)
    if (!representable) {
      expect_s3_class(got, "tavik_input_error")
      expect_match(conditionMessage(got), "rescale '[xyz]'", label = label)
      next
    }
    expect_s3_class(got, "cdcov_test")
    expect_identical(got$p.value, base$p.value, label = label)
    expect_equal(log10(got$statistic[[1]]) - sx - sy + 4 * sz, log10(base$statistic[[1]]),
                 tolerance = 1e-9, label = label)
    expect_equal(got$local / 10^sx / 10^sy, base$local, tolerance = 1e-9, label = label)
  }
  # Exponents below 1 square the raw differences first.
  expect_equal(cdcor(u$x * 1e160, u$x * 1e160, u$z, exponent = 0.5)$statistic, 1)
  set.seed(4)
  small <- cdcov_test(u$x, u$y, u$z, exponent = 0.1, replicates = 19, threads = 1, adjust = "none")
  set.seed(4)
  big <- cdcov_test(u$x * 1e200, u$y * 1e200, u$z, exponent = 0.1, replicates = 19, threads = 1, adjust = "none")
  expect_identical(big$p.value, small$p.value)
  expect_equal(big$statistic[[1]] / 1e40, small$statistic[[1]], tolerance = 1e-9)
})

test_that("a statistic of exactly 0 stays 0 in any units, and no NaN is given as a test result", {
  u <- units_fixture()
  n <- length(u$z)
  # Native values of exactly 0 that the units multiply by more than double
  # precision holds (y constant, z in tiny units; every kernel window
  # holding one observation): T = 0 with its replicates, as in other units.
  zero_cases <- list(
    "y constant, z * 1e-200" = list(u$x, rep(1, n), u$z * 1e-200),
    "y constant" = list(u$x, rep(1, n), u$z),
    "bandwidth = 1e-160" = list(u$x, u$z^2, u$z, bandwidth = 1e-160),
    "x * 1e200, bandwidth = 1e-160" = list(u$x * 1e200, u$z^2, u$z, bandwidth = 1e-160)
  )
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (name in names(zero_cases)) {
    for (batch_size in list(NULL, 4)) {
      set.seed(4)
      # (Windows of one observation draw the small-neighbourhood warning.)
      got <- suppressWarnings(
        do.call(cdcov_test, c(zero_cases[[name]], replicates = 9, batch_size = list(batch_size))))
      label <- paste(name, if (!is.null(batch_size)) "in batches")
      expect_identical(unname(got$statistic), 0, label = label)
      expect_identical(got$bootstrap, rep(0, 9), label = label)
      expect_identical(got$local, rep(0, n), label = label)
      expect_identical(got$p.value, 1, label = label)
      expect_identical(plot(got), got, label = label)
    }
  }
  # A NaN from the computation is an error, whichever value holds it.
  for (part in c("statistic", "local", "bootstrap")) {
    native <- tavik:::test_native_replicates
    with_binding("test_native_replicates", function(...) {
      res <- native(...)
      res[[part]][1L] <- NaN
      res
    }, {
      err <- tryCatch(cdcov_test(u$x, u$y, u$z, replicates = 9, adjust = "none"), error = identity)
      expect_s3_class(err, "tavik_error")
      expect_match(conditionMessage(err), "came out as NaN", label = part)
      expect_identical(conditionCall(err)[[1L]], quote(cdcov_test), label = part)
    })
  }
})

test_that("z with an outlier or far from unit scale still gives a correlation", {
  u <- units_fixture()
  z <- u$z
  z[1] <- 1e200
  # The default bandwidth then spans the other observations so widely that
  # they weigh each other equally, as if they shared one value of z.
  lumped <- replace(z * 0, 1, 1e200)
  expect_equal(cdcor(u$x, u$y, z, threads = 1)$statistic,
               cdcor(u$x, u$y, lumped, threads = 1)$statistic, tolerance = 1e-12)
  expect_equal(cdcor(u$x, u$y, u$z * 1e-170, threads = 1)$statistic,
               cdcor(u$x, u$y, u$z, threads = 1)$statistic, tolerance = 1e-12)
  expect_error(cdcov_test(u$x, u$y, u$z * 1e-170, replicates = 0, adjust = "none"), "rescale 'z'",
               class = "tavik_input_error")
  # Without z, the message speaks of x and y only.
  expect_error(cdcov_test(u$x * 1e300, u$y * 1e300, replicates = 0),
               "rescale 'x' or 'y' \\(the statistic grows with the distances of 'x' and of 'y'\\)$",
               class = "tavik_input_error")
  expect_error(cdcor(u$x, u$y, u$z, bandwidth = 1e-320), "'bandwidth' is too small for the values of 'z'",
               class = "tavik_input_error")
})

test_that("a request too large for memory fails at once, blaming n or the replicates", {
  x <- rnorm(1e5)
  err <- tryCatch(cdcor(x, x, x), error = identity)
  expect_s3_class(err, "tavik_memory_error")
  expect_match(conditionMessage(err), "cdcor\\(\\) needs about [0-9.]+ GB of memory for n = 100,000 observations")
  expect_identical(conditionCall(err)[[1]], quote(cdcor))
  # With the memory the system reports fixed: what needs the memory, and
  # the fix. 300 observations with 2e7 replicates need 24.5 GB, almost all
  # for the drawn indices; 20,000 observations need 25.6 GB for a test on
  # two threads and a little more than 9.6 GB for cdcor, almost all for the
  # n-by-n matrices (the rest, each thread's buffers, depends on the
  # processor's vector width, so that figure is the native library's).
  set.seed(1)
  small <- list(x = rnorm(300), y = rnorm(300), z = rnorm(300))
  large <- list(x = rnorm(20000), y = rnorm(20000), z = rnorm(20000))
  correlation <- tavik:::format_bytes(sum(tavik:::memory_need_native(20000, FALSE, TRUE, 0, 1L)))
  expect_match(correlation, "^(9\\.[6-9][0-9]?|10) GB$")
  cases <- list(
    list(quote(cdcov_test(x, y, z, replicates = 2e7, adjust = "none")), small, 10e9, paste0(
      "cdcov_test() needs about 24.5 GB of memory for 20,000,000 replicates on n = 300 observations ",
      "(the drawn indices of the bootstrap grow with n times the replicates), but only about 9 GB can ",
      "be used (of 10 GB available, 1 GB are kept for R and the system); use fewer replicates, or ",
      "'batch_size' to run them in batches")),
    # The request that a machine with 24.7 GB available let through, and
    # whose session the system then killed.
    list(quote(cdcov_test(x, y, z, replicates = 2e7, adjust = "none")), small, 24.7e9, paste0(
      "cdcov_test() needs about 24.5 GB of memory for 20,000,000 replicates on n = 300 observations ",
      "(the drawn indices of the bootstrap grow with n times the replicates), but only about 22.2 GB ",
      "can be used (of 24.7 GB available, 2.47 GB are kept for R and the system); use fewer ",
      "replicates, or 'batch_size' to run them in batches")),
    list(quote(cdcov_test(x, y, z, replicates = 4e7, batch_size = 2e7, adjust = "none")), small, 10e9, paste0(
      "cdcov_test() needs about 24.5 GB of memory for a batch of 20,000,000 replicates on n = 300 ",
      "observations (the drawn indices of the bootstrap grow with n times the replicates), but only ",
      "about 9 GB can be used (of 10 GB available, 1 GB are kept for R and the system); use a smaller ",
      "'batch_size'")),
    list(quote(cdcov_test(x, y, z, replicates = 10, threads = 2, adjust = "none")), large, 10e9, paste0(
      "cdcov_test() needs about 25.6 GB of memory for n = 20,000 observations (a few n-by-n matrices of ",
      "doubles; it grows as n^2), but only about 9 GB can be used (of 10 GB available, 1 GB are kept ",
      "for R and the system); use fewer observations")),
    list(quote(cdcor(x, y, z, threads = 1)), large, 10e9, paste0(
      "cdcor() needs about ", correlation, " of memory for n = 20,000 observations (a few n-by-n matrices of ",
      "doubles; it grows as n^2), but only about 9 GB can be used (of 10 GB available, 1 GB are kept ",
      "for R and the system); use fewer observations")),
    # The default test: the permutations R draws and hands in count too.
    list(quote(cdcov_test(x, y, z, replicates = 2e7)), small, 10e9, paste0(
      "cdcov_test() needs about 48.5 GB of memory for 20,000,000 replicates on n = 300 observations ",
      "(the permutations grow with n times the replicates), but only about 9 GB can be used (of 10 GB ",
      "available, 1 GB are kept for R and the system); use fewer replicates, or 'batch_size' to run ",
      "them in batches")),
    # Without z: two n-by-n matrices, and a permutation per replicate.
    list(quote(cdcov_test(x, y, replicates = 2e7)), small, 10e9, paste0(
      "cdcov_test() needs about 48.5 GB of memory for 20,000,000 replicates on n = 300 observations ",
      "(the permutations grow with n times the replicates), but only about 9 GB can be used (of 10 GB ",
      "available, 1 GB are kept for R and the system); use fewer replicates, or 'batch_size' to run ",
      "them in batches")),
    list(quote(cdcor(x, y)), large, 5e9, paste0(
      "cdcor() needs about 6.4 GB of memory for n = 20,000 observations (a few n-by-n matrices of ",
      "doubles; it grows as n^2), but only about 4.46 GB can be used (of 5 GB available, 537 MB are kept ",
      "for R and the system); use fewer observations"))
  )
  for (case in cases) {
    err <- with_binding("available_memory", function() c(physical = case[[3]], address = NA), tryCatch(
      eval(case[[1]], case[[2]]), error = identity))
    expect_s3_class(err, "tavik_memory_error")
    expect_identical(conditionMessage(err), case[[4]], label = deparse1(case[[1]]))
    expect_identical(conditionCall(err), case[[1]])
  }
  # The margin: a tenth of the physical memory available, at least 512 MiB;
  # none below an address space limit, where an allocation fails cleanly;
  # where nothing is known, the call is attempted.
  fits <- function(needed, physical, address) {
    usable <- tavik:::usable_memory(c(physical = physical, address = address))$usable
    is.na(usable) || needed <= usable
  }
  margins <- list(
    list(22e9, 24.7e9, NA, TRUE), list(22.3e9, 24.7e9, NA, FALSE),
    list(0.6e9, 1.2e9, NA, TRUE), list(0.7e9, 1.2e9, NA, FALSE),
    list(2e9, NA, 2.1e9, TRUE), list(2e9, 24e9, 1.9e9, FALSE), list(1e15, NA, NA, TRUE)
  )
  for (case in margins) {
    expect_identical(fits(case[[1]], case[[2]], case[[3]]), case[[4]], label = deparse1(case))
  }
  # A native allocation failure reads the same way, against the user's call.
  native_failure <- function(class) {
    stop(structure(class = c(class, "C++Error", "error", "condition"),
                   list(message = class, call = quote(test_native()))))
  }
  failures <- list(
    list(5000, 10L, "cdcov_test\\(\\) needs about .* for n = 5,000 observations .*and the system could not"),
    list(300, 2e7, "for 20,000,000 replicates on n = 300 observations .*and the system could not provide it")
  )
  for (class in c("std::bad_alloc", "std::length_error")) {
    for (case in failures) {
      err <- with_binding("available_memory", function() c(physical = 1e15, address = NA), tryCatch(
        tavik:::with_memory_check(native_failure(class), "cdcov_test", case[[1]], case[[2]],
                                  quote(cdcov_test(x, y, z)), threads = 1L), error = identity))
      expect_s3_class(err, "tavik_memory_error")
      expect_match(conditionMessage(err), sub("and the system could not.*$", "", case[[3]]))
      if (class == "std::bad_alloc") expect_match(conditionMessage(err), case[[3]])
      expect_identical(conditionCall(err), quote(cdcov_test(x, y, z)))
    }
  }
})

test_that("the memory figure is the native library's count of the arrays a call holds", {
  # Bytes per n^2 of the n-by-n arrays at the peak, counted by hand: dx, dy
  # and the kernel weights (24); for the test also m (8) and two panels of
  # about n^2 doubles (16), the bootstrap's per thread while a team's fit
  # 32 n^2 bytes and 128 MiB, else one shared set; without z two matrices.
  # Each replicate takes 4 n + 16 bytes in the native code (its orders, its
  # value and the result vector), and R adds 8 (its copy in the user's
  # units), and 4 n more where it draws the orders (always without z). The
  # figure may exceed the count by each thread's buffers, O(n) apiece.
  cases <- list(
    # test, conditional, n, replicates, threads, bytes per n^2
    list(FALSE, TRUE, 1000, 0, 1L, 24),
    list(FALSE, TRUE, 20000, 0, 4L, 24),
    list(TRUE, TRUE, 1000, 0, 2L, 48),
    list(TRUE, TRUE, 2000, 99, 1L, 48),
    list(TRUE, TRUE, 2000, 99, 2L, 64),
    list(TRUE, TRUE, 500, 99, 8L, 32 + 8 * 16),
    list(TRUE, TRUE, 20000, 99, 2L, 64),
    list(TRUE, TRUE, 20000, 99, 4L, 48),
    list(FALSE, FALSE, 1000, 0, 2L, 16),
    list(TRUE, FALSE, 1000, 99, 2L, 16)
  )
  for (case in cases) {
    n <- case[[3]]
    replicates <- case[[4]]
    threads <- case[[5]]
    need <- tavik:::memory_need_native(n, case[[1]], case[[2]], replicates, threads)
    label <- deparse1(case)
    expect_gte(need[["matrices"]], case[[6]] * n^2)
    expect_lte(need[["matrices"]], case[[6]] * n^2 + 8192 * n * (threads + 1))
    expect_identical(need[["replicates"]], (4 * n + 16) * replicates, label = label)
    for (given in if (case[[2]]) c(FALSE, TRUE) else TRUE) {
      parts <- tavik:::native_memory_parts(n, if (case[[1]]) "cdcov_test" else "cdcor", replicates, case[[2]],
                                           threads, orders_given = given)
      expect_identical(parts[["matrices"]], need[["matrices"]], label = label)
      expect_identical(parts[["replicates"]], need[["replicates"]] + (8 + given * 4 * n) * replicates,
                       label = label)
    }
  }
  # The check asks the native library, with the call's threads, and blames
  # the share that it says is too large.
  seen <- list()
  asked <- function(shares) {
    function(n, test, conditional, replicates, threads) {
      seen[[length(seen) + 1L]] <<- c(n = as.double(n), replicates = replicates, threads = threads)
      shares
    }
  }
  f <- list(x = rnorm(50), y = rnorm(50), z = rnorm(50))
  err <- with_binding("memory_need_native", asked(c(matrices = 1e15, replicates = 0)), tryCatch(
    cdcor(f$x, f$y, f$z, threads = 3), error = identity))
  expect_match(conditionMessage(err), "^cdcor\\(\\) needs about 1 PB of memory for n = 50 observations \\(")
  err <- with_binding("memory_need_native", asked(c(matrices = 1, replicates = 1e15)), tryCatch(
    cdcov_test(f$x, f$y, f$z, bandwidth = 1, replicates = 7, threads = 2, adjust = "none"), error = identity))
  expect_match(conditionMessage(err), "^cdcov_test\\(\\) needs about 1 PB of memory for 7 replicates on n = 50 ")
  expect_identical(seen, list(c(n = 50, replicates = 0, threads = 3), c(n = 50, replicates = 7, threads = 2)))
})

test_that("bad input gets one clear message naming the argument", {
  expect_no_warning(expect_error(cdcor(numeric(0), numeric(0), numeric(0)), "at least 3 observations",
                                 class = "tavik_input_error"))
  d <- dist(1:5)
  character_dist <- d
  character_dist[] <- letters[1:10]
  complex_dist <- d
  storage.mode(complex_dist) <- "complex"
  cases <- list(
    list(character_dist, "its distances are of type 'character'"),
    list(complex_dist, "its distances are of type 'complex'"),
    list(structure(as.list(1:10), Size = 5L, class = "dist"), "its distances are of type 'list'"),
    list(structure(numeric(0), Size = -1, class = "dist"), "its 'Size' is not a whole number >= 0"),
    list(structure(1:3, Size = 5L, class = "dist"), "its length does not match its 'Size'")
  )
  for (case in cases) {
    expect_error(cdcor(case[[1]], 1:5, 1:5), paste0("'x' is not a valid 'dist' object: ", case[[2]]),
                 class = "tavik_input_error")
  }
  set.seed(1)
  res <- cdcov_test(rnorm(20), rnorm(20), rnorm(20), replicates = 9, threads = 1, adjust = "none")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_warning(plot(res, breaks = 3))
  expect_no_error(capture.output(print(res, digits = 30)))
  expect_no_error(capture.output(print(cdcor(rnorm(20), rnorm(20), rnorm(20)), digits = 30)))
})

test_that("the default test refuses a request too large for memory before its regressions", {
  set.seed(1)
  n <- 3000
  z <- rnorm(n)
  # The memory the system reports, fixed at 200 MB: the n-by-n matrices
  # of the test do not fit, and the refusal comes before any fit.
  fits <- 0L
  counting <- function(...) {
    fits <<- fits + 1L
    stop("the regressions ran")
  }
  err <- with_binding("adjusted_sample", counting,
                      with_binding("available_memory", function() c(physical = 2e8 + 512 * 2^20, address = NA),
                                   tryCatch(cdcov_test(z + rnorm(n), rnorm(n), z, replicates = 99),
                                            error = identity)))
  expect_s3_class(err, "tavik_memory_error")
  expect_identical(fits, 0L)
})
