# A long call can be interrupted: the R process comes back from it with R's
# interrupt condition and goes on to the next call.

test_that("an interrupt stops a long call and the session goes on", {
  skip_on_os("windows")
  started <- tempfile("tavik-interrupt-")
  child <- callr::r_bg(function(started, call_native) {
    set.seed(1)
    n <- 1200
    x <- matrix(rnorm(n), n)
    z <- matrix(rnorm(n), n)
    small <- x[1:40, , drop = FALSE]
    run_small <- function() {
      set.seed(5)
      call_native("cdcov_test", x = small, y = small, z = small, num_bootstrap = 3L, num_threads = 2L)
    }
    expected <- run_small()
    writeLines("started", started)
    outcome <- function(expr) {
      tryCatch({
        force(expr)
        "finished"
      }, interrupt = function(e) "interrupted")
    }
    # Minutes of work without the interrupt.
    first <- outcome(call_native("cdcov_test", x = x, y = x, z = z, num_bootstrap = 5000L, num_threads = 2L))
    c(first, if (identical(run_small(), expected)) "same" else "different")
  }, args = list(started = started, call_native = portable_function(call_native)), libpath = .libPaths())
  on.exit(child$kill(), add = TRUE)
  deadline <- Sys.time() + 120
  while (!file.exists(started) && child$is_alive() && Sys.time() < deadline) Sys.sleep(0.1)
  expect_true(file.exists(started))
  Sys.sleep(0.5)
  child$interrupt()
  child$wait(120 * 1000)
  expect_false(child$is_alive())
  expect_identical(child$get_result(), c("interrupted", "same"))
})

test_that("a time limit ends the draws of many replicates long before they are done", {
  # Each call against its own full run, on the same machine at the same
  # time: the limit must end it well before the full run would be done.
  # R itself looks at an elapsed time limit only every few tenths of a
  # second, so a call under a 0.05 s limit ends after about 0.3 s; the full
  # runs take 0.6 to 0.9 s.
  within_limit <- function(expr) {
    setTimeLimit(elapsed = 0.05, transient = TRUE)
    on.exit(setTimeLimit(elapsed = Inf))
    start <- proc.time()[["elapsed"]]
    err <- tryCatch(force(expr), error = identity)
    list(error = err, elapsed = proc.time()[["elapsed"]] - start)
  }
  blocks <- split(seq_len(1e4), rep(seq_len(1e3), each = 10))
  calls <- list(
    permutations = function() tavik:::draw_permutations(1e4, 2000),
    blocks = function() tavik:::draw_block_permutations(blocks, 2000)
  )
  for (name in names(calls)) {
    full <- system.time(calls[[name]]())[["elapsed"]]
    got <- within_limit(calls[[name]]())
    expect_match(conditionMessage(got$error), "time limit", label = name)
    expect_lt(got$elapsed, 0.75 * full, label = name)
  }
})

test_that("a time limit that a fit's own try() catches is raised again", {
  # mgcv catches errors inside gam() with try(); R clears a time limit when
  # it fires, so without this the rest of the call would run unbounded.
  fit_that_swallows <- function(message) {
    function() {
      try(stop(gettext(message, domain = "R")), silent = TRUE)
      "fitted"
    }
  }
  for (message in c("reached elapsed time limit", "reached CPU time limit")) {
    expect_error(tavik:::keeping_time_limit(fit_that_swallows(message)()), gettext(message, domain = "R"),
                 fixed = TRUE)
  }
  # Another error caught by the fit is the fit's business, and so is an
  # earlier time limit's message left behind.
  expect_identical(tavik:::keeping_time_limit(fit_that_swallows("some other error")()), "fitted")
  try(stop(gettext("reached elapsed time limit", domain = "R")), silent = TRUE)
  expect_identical(tavik:::keeping_time_limit("fitted"), "fitted")
  # The default test under a short limit ends as the limit says.
  set.seed(1)
  z <- matrix(rnorm(600), 300)
  for (limit in c(0.02, 0.05, 0.1)) {
    setTimeLimit(elapsed = limit, transient = TRUE)
    start <- proc.time()[["elapsed"]]
    err <- tryCatch(cdcov_test(z[, 1] + rnorm(300), z[, 2]^2 + rnorm(300), z, replicates = 1e6),
                    error = identity)
    setTimeLimit()
    expect_s3_class(err, "error")
    expect_lt(proc.time()[["elapsed"]] - start, 30)
  }
})
