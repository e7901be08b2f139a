# The bootstrap of cdcov_test() in batches (one random-number stream each,
# run as futures under any plan), early stopping, and the progress line.
# future, future.apply, parallelly and progressr are installed by
# tools/install-deps.sh: these tests do not skip.

library(future)

batch_fixture <- function(n = 20, seed = 11) {
  set.seed(seed)
  z <- rnorm(n)
  list(x = z + rnorm(n), y = z^2 + rnorm(n), z = z)
}
bf <- batch_fixture()

# One test with the session's seed set to `seed`; the result and the
# session's random-number state afterwards.
seeded_test <- function(seed = 5, data = bf, ...) {
  set.seed(seed)
  res <- cdcov_test(data$x, data$y, data$z, progress = FALSE, ..., adjust = "none")
  list(res = res, after = .Random.seed)
}

compared_fields <- c("statistic", "parameter", "p.value", "bootstrap", "local", "replicates")

expect_same_run <- function(got, want, label) {
  for (field in compared_fields) {
    expect_identical(got$res[[field]], want$res[[field]], label = paste(label, field))
  }
  expect_identical(got$after, want$after, label = paste(label, ".Random.seed afterwards"))
}

# The process ids of this process's children that have not exited (Linux).
live_children <- function() {
  me <- Sys.getpid()
  children <- integer(0)
  for (stat_file in Sys.glob("/proc/[0-9]*/stat")) {
    # A process may end between the listing and the reading.
    line <- tryCatch(suppressWarnings(readLines(stat_file, warn = FALSE)), error = function(e) "")
    fields <- strsplit(sub(".*\\) ", "", line), " ")[[1L]]
    if (length(fields) >= 2L && fields[2L] == as.character(me) && fields[1L] != "Z") {
      children <- c(children, as.integer(basename(dirname(stat_file))))
    }
  }
  children
}

# The runs compared under every plan: 13 replicates in batches of 4 (the last
# holds 1), and early stopping; with 1 thread, also the default threads (the
# workers' own cores).
plan_runs <- function(threads) {
  runs <- list(full = seeded_test(replicates = 13, batch_size = 4, threads = threads),
               early = seeded_test(replicates = 40, batch_size = 3, stop_after = 4, threads = threads))
  if (threads == 1) runs$default_threads <- seeded_test(replicates = 13, batch_size = 4)
  runs
}

test_that("batches give the same bits under every plan, worker count and thread count", {
  old_plan <- plan(sequential)
  on.exit(plan(old_plan), add = TRUE)
  # Without future: the batches run in sequence with the same streams.
  want <- with_binding("future_available", function() FALSE, plan_runs(threads = 1))
  expect_identical(want$full$res$replicates, 13L)
  expect_length(want$full$res$bootstrap, 13)
  expect_lt(want$early$res$replicates, 40L)

  lib <- .libPaths()
  psock <- parallelly::makeClusterPSOCK(c("localhost", "localhost"), rscript_libs = lib)
  on.exit(parallel::stopCluster(psock), add = TRUE)
  plans <- list(
    sequential = function() plan(sequential),
    multisession = function() plan(multisession, workers = 2),
    # Forks after threaded calls in this process (the runs above and below
    # use two threads). Its workers are forked before any test of the run
    # starts a callr process here (the batches' tests come first; see the
    # test of tavik_threads() in test-interface.R on why that matters).
    multicore = function() plan(multicore, workers = 2),
    cluster = function() plan(cluster, workers = psock)
  )
  for (name in names(plans)) {
    plans[[name]]()
    # Threads left to the workers: their own cores, one for each
    # multisession worker.
    cores <- value(future(tavik:::worker_threads()))
    expect_gte(cores, 1L)
    if (name == "multisession") expect_identical(cores, 1L)
    for (threads in 1:2) {
      got <- plan_runs(threads)
      for (run in names(got)) {
        expect_same_run(got[[run]], want[[run]], sprintf("%s, %d thread(s), %s:", name, threads, run))
      }
    }
    # Batches still running when early stopping settled the test were
    # collected: no forked worker stays behind.
    if (name == "multicore") expect_identical(live_children(), integer(0))
  }
})

test_that("forked batch workers are collected however a test ends", {
  skip_on_os("windows")
  # Batches of a few seconds each on two forked workers; the call ends
  # while both are running: by a time limit, by the first batch's error,
  # or by an interrupt from here once the call has started.
  exits <- list(
    "time limit" = quote({
      setTimeLimit(elapsed = 0.3, transient = TRUE)
      long()
    }),
    "a batch's error" = quote({
      run_batch <- tavik:::run_batch
      failing <- function(task, stream, size, threads, first) {
        if (first) stop("batch 1 failed")
        run_batch(task, stream, size, threads, first)
      }
      ns <- asNamespace("tavik")
      unlockBinding("run_batch", ns)
      assign("run_batch", failing, envir = ns)
      long()
    }),
    "interrupt" = quote(long())
  )
  for (name in names(exits)) {
    started <- tempfile("tavik-batches-")
    child <- callr::r_bg(function(exit, started, live_children) {
      library(tavik)
      future::plan(future::multicore, workers = 2)
      set.seed(1)
      n <- 150
      x <- rnorm(n); y <- rnorm(n); z <- rnorm(n)
      long <- function() cdcov_test(x, y, z, replicates = 40000, batch_size = 10000, threads = 1, adjust = "none")
      writeLines("started", started)
      outcome <- tryCatch({
        eval(exit)
        "finished"
      }, interrupt = function(e) "interrupted", error = conditionMessage)
      setTimeLimit()
      list(outcome = outcome, children = live_children())
    }, args = list(exit = exits[[name]], started = started, live_children = portable_function(live_children)),
    libpath = .libPaths())
    if (name == "interrupt") {
      deadline <- Sys.time() + 60
      while (!file.exists(started) && child$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
      Sys.sleep(0.5)
      child$interrupt()
    }
    child$wait(120 * 1000)
    if (child$is_alive()) child$kill()
    got <- child$get_result()
    expect_identical(got$outcome, switch(name, "time limit" = "reached elapsed time limit",
                                         "a batch's error" = "batch 1 failed", interrupt = "interrupted"),
                     label = name)
    expect_identical(got$children, integer(0), label = name)
  }
})

test_that("batch streams are future.apply's; one batch is the native call on its stream", {
  old_plan <- plan(sequential)
  on.exit(plan(old_plan), add = TRUE)
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG")) {
    old_kind <- RNGkind(kind)[1L]
    set.seed(9)
    streams <- future.apply::future_lapply(1:3, function(i) .Random.seed, future.seed = TRUE)
    set.seed(9)
    expect_identical(tavik:::batch_streams(3), streams, label = kind)
    # The user's generator is kept, and moves on by exactly one draw.
    expect_identical(RNGkind()[1L], kind)
    set.seed(9)
    sample.int(1L, 1L)
    one_draw <- .Random.seed
    one_batch <- seeded_test(seed = 9, replicates = 7, batch_size = 7, threads = 2)
    expect_identical(one_batch$after, one_draw, label = kind)
    expect_identical(RNGkind()[1L], kind)
    # The same replicates from the native call on batch 1's stream.
    assign(".Random.seed", streams[[1L]], envir = globalenv())
    direct <- cdcov_test(bf$x, bf$y, bf$z, replicates = 7, threads = 1, progress = FALSE, adjust = "none")
    for (field in c("statistic", "bootstrap", "p.value", "local")) {
      expect_identical(one_batch$res[[field]], direct[[field]], label = paste(kind, field))
    }
    RNGkind(old_kind)
  }
  # A batch larger than `replicates` is one batch.
  larger <- seeded_test(replicates = 7, batch_size = 50)
  exact <- seeded_test(replicates = 7, batch_size = 7)
  expect_same_run(larger, exact, "batch_size above replicates:")
  expect_identical(larger$res$batch_size, 7L)
})

test_that("only the first batch computes the statistic; the others must share its sums", {
  old_plan <- plan(sequential)
  on.exit(plan(old_plan), add = TRUE)
  native <- tavik:::test_native_replicates
  observed <- logical(0)
  with_binding("test_native_replicates", function(...) {
    res <- native(...)
    observed <<- c(observed, !is.null(res$statistic))
    # A worker whose sums differ, as with another version of the package.
    if (length(observed) == 3L) res$fingerprint <- res$fingerprint * (1 + 1e-15)
    res
  }, expect_error(seeded_test(replicates = 6, batch_size = 2),
                  "batch 3 of the bootstrap computed other sums than batch 1"))
  expect_identical(observed, c(TRUE, FALSE, FALSE))
})

test_that("each batch gets the given threads, or the cores where it runs", {
  old_plan <- plan(sequential)
  on.exit(plan(old_plan), add = TRUE)
  seen <- integer(0)
  # Both native routines of the test: the whole test, and replicates alone.
  recording <- function(native) {
    force(native)
    function(x, y, z, kernel_scale, replicates, threads, ...) {
      seen <<- c(seen, threads)
      native(x, y, z, kernel_scale, replicates, threads, ...)
    }
  }
  with_binding("test_native", recording(tavik:::test_native),
    with_binding("test_native_replicates", recording(tavik:::test_native_replicates), {
      with_binding("worker_threads", function() 3L, seeded_test(replicates = 6, batch_size = 2))
      seeded_test(replicates = 6, batch_size = 2, threads = 2)
      seeded_test(replicates = 6, threads = 1)
    }))
  expect_identical(seen, c(3L, 3L, 3L, 2L, 2L, 2L, 1L))
})

test_that("early stopping: p = h / L at the h-th replicate reaching T, later batches not started", {
  old_plan <- plan(sequential)
  on.exit(plan(old_plan), add = TRUE)
  # Counts the batches run.
  calls <- 0L
  original <- tavik:::run_batch
  counting <- function(...) {
    calls <<- calls + 1L
    original(...)
  }
  run <- function(data, ...) {
    calls <<- 0L
    with_binding("run_batch", counting, seeded_test(data = data, ...))
  }

  # x constant: T = 0 and every replicate reaches it, so replicate h settles
  # the test with p = h / h = 1, in batch ceiling(h / 4).
  constant <- list(x = rep(1, 20), y = bf$y, z = bf$z)
  got <- run(constant, replicates = 100, batch_size = 4, stop_after = 6)$res
  expect_identical(unname(got$statistic), 0)
  expect_identical(got$bootstrap, rep(0, 6))
  expect_identical(got$p.value, 1)
  expect_identical(got$parameter, c(replicates = 6L))
  expect_identical(got$replicates_requested, 100L)
  expect_identical(calls, 2L)

  # x = y, unrelated to z: no replicate comes near T, every batch runs and
  # p = 1 / (1 + B) as without early stopping.
  set.seed(3)
  same <- list(x = bf$y, y = bf$y, z = rnorm(20))
  # (Twenty observations: the cross-validated kernel leaves few in each
  # neighbourhood, which the test warns of.)
  got <- suppressWarnings(run(same, replicates = 30, batch_size = 8, stop_after = 2)$res,
                          classes = "tavik_few_neighbours_warning")
  expect_identical(got$p.value, 1 / 31)
  expect_identical(got$replicates, 30L)
  expect_identical(calls, 4L)
  expect_true(all(got$bootstrap < got$statistic))

  # Any data: the stopped run is the full run's first L replicates, with L
  # where the h-th replicate reaches T.
  full <- run(bf, replicates = 60, batch_size = 10)
  reached <- cumsum(full$res$bootstrap >= full$res$statistic)
  for (h in c(1L, 3L, 5L)) {
    last <- match(h, reached)
    expect_false(is.na(last))
    got <- run(bf, replicates = 60, batch_size = 10, stop_after = h)
    expect_identical(got$res$bootstrap, full$res$bootstrap[seq_len(last)], label = paste("h =", h))
    expect_identical(got$res$p.value, h / last, label = paste("h =", h))
    expect_identical(got$res$replicates, last)
    expect_identical(calls, as.integer(ceiling(last / 10)))
    expect_identical(got$after, full$after)
  }
  # Without batch_size, early stopping runs in one native call, not in
  # batches (before 0.3, batches of max(10, 2h)).
  expect_null(seeded_test(replicates = 60, stop_after = 3)$res$batch_size)
  # More hits asked for than the replicates give: the usual p-value.
  got <- run(bf, replicates = 60, batch_size = 10, stop_after = 1000)
  expect_identical(got$res[c("bootstrap", "p.value", "replicates")],
                   full$res[c("bootstrap", "p.value", "replicates")])

  # The print and the plot say how many replicates were used.
  got <- run(constant, replicates = 100, batch_size = 4, stop_after = 6)$res
  out <- capture.output(print(got))
  expect_true(any(grepl("replicates = 6, p-value = 1", out, fixed = TRUE)))
  expect_true(any(grepl("stopped early: replicate 6 was the 6th to reach T (100 replicates requested)",
                        out, fixed = TRUE)))
  expect_identical(tavik:::replicates_note(got), ", 6 of 100 replicates")
  expect_identical(tavik:::replicates_note(full$res), "")
  expect_false(any(grepl("stopped", capture.output(print(full$res)))))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(got, which = "bootstrap"), got)
})

test_that("batch_size, stop_after and progress are checked", {
  bad <- list(
    list(list(batch_size = 0), "'batch_size' must be NULL or a single whole number >= 1"),
    list(list(batch_size = 2.5), "'batch_size' must be NULL or a single whole number >= 1"),
    list(list(batch_size = c(2, 3)), "'batch_size' must be NULL or a single whole number >= 1"),
    list(list(batch_size = NA), "'batch_size' must be NULL or a single whole number >= 1"),
    list(list(stop_after = -1), "'stop_after' must be NULL or a single whole number >= 1"),
    list(list(stop_after = "3"), "'stop_after' must be NULL or a single whole number >= 1"),
    list(list(stop_after = Inf), "'stop_after' must be NULL or a single whole number >= 1"),
    list(list(progress = NA), "'progress' must be TRUE or FALSE"),
    list(list(progress = "yes"), "'progress' must be TRUE or FALSE"),
    list(list(progress = c(TRUE, FALSE)), "'progress' must be TRUE or FALSE")
  )
  for (case in bad) {
    err <- tryCatch(do.call(cdcov_test, c(list(bf$x, bf$y, bf$z, replicates = 9, adjust = "none"), case[[1]])),
                    error = identity)
    expect_s3_class(err, "tavik_input_error")
    expect_identical(conditionMessage(err), case[[2]])
  }
  # Without replicates there is nothing to batch or stop.
  plain <- seeded_test(replicates = 0)
  batched <- seeded_test(replicates = 0, batch_size = 3, stop_after = 2)
  expect_same_run(batched, plain, "replicates = 0:")
  expect_null(batched$res$batch_size)
})

test_that("the progress line: shown after the delay, at most every quarter second, then cleared", {
  now <- 0
  written <- character()
  line <- tavik:::progress_line(200, delay = 2, clock = function() now,
                                write = function(text) written <<- c(written, text))
  now <- 1.9
  line$update(10)
  expect_length(written, 0)
  now <- 2
  line$update(50)
  now <- 2.1
  line$update(55)
  now <- 130
  line$update(190)
  expect_identical(written, c(
    "\rcdcov_test: 50 of 200 replicates, 2s elapsed, about 6s left",
    "\rcdcov_test: 190 of 200 replicates, 2m 10s elapsed, about 7s left"))
  line$finish()
  line$update(200)
  expect_length(written, 3)
  expect_identical(written[3], paste0("\r", strrep(" ", nchar(written[2]) - 1L), "\r"))
  # A shorter text overwrites the end of the longer one.
  line2 <- tavik:::progress_line(2000, delay = 0, clock = function() now,
                                 write = function(text) written <<- c(written, text))
  now <- now + 1
  line2$update(1)
  now <- now + 1
  line2$update(2000)
  expect_match(written[4], "1 of 2,000 replicates, 1s elapsed, about 33m 19s left$")
  expect_identical(nchar(written[5]), nchar(written[4]))
  expect_match(written[5], "2,000 of 2,000 replicates, 2s elapsed, about 0s left +$")
  # A call shorter than the delay writes nothing, even at its end.
  quiet <- character()
  short <- tavik:::progress_line(10, clock = function() 0, write = function(text) quiet <<- c(quiet, text))
  short$update(5)
  short$finish()
  expect_length(quiet, 0)
  expect_identical(tavik:::format_seconds(7265), "2h 01m")
})

test_that("a call's progress counts from its start, names its phases and gives a worst case under early stopping", {
  now <- 0
  written <- character()
  began <- tavik:::progress_begin(TRUE, delay = 2, clock = function() now,
                                  write = function(text) written <<- c(written, text))
  expect_true(began)
  # A call within it (cdcov_citest()'s tests) does not take it over.
  expect_false(tavik:::progress_begin(TRUE))
  now <- 1
  tavik:::progress_phase("choosing the bandwidths")
  expect_length(written, 0)
  now <- 2.5
  tavik:::progress_tick()
  now <- 2.6
  tavik:::progress_tick()
  now <- 3
  line <- tavik:::progress_line(100, at_most = TRUE)
  now <- 5
  line$update(50)
  line$finish()
  now <- 6
  tavik:::progress_phase("the estimate")
  tavik:::progress_end(began)
  expect_identical(written[1:2], c(
    "\rcdcov_test: choosing the bandwidths, 2s elapsed",
    "\rcdcov_test: 50 of 100 replicates, 5s elapsed, at most 2s left"))
  expect_match(written[3], "^\rcdcov_test: the estimate, 6s elapsed +$")
  expect_identical(nchar(written[3]), nchar(written[2]))
  expect_identical(written[4], paste0("\r", strrep(" ", nchar(sub(" +$", "", written[3])) - 1L), "\r"))
  # Ended: the phases show nothing.
  tavik:::progress_phase("after")
  expect_length(written, 4)
})

test_that("progress is shown with progress = TRUE and nothing otherwise", {
  old_plan <- plan(sequential)
  on.exit(plan(old_plan), add = TRUE)
  set.seed(1)
  n <- 300
  big <- list(z = rnorm(n))
  big$x <- big$z + rnorm(n)
  big$y <- big$z^2 + rnorm(n)
  messages_of <- function(expr) {
    got <- character()
    out <- capture.output(invisible(withCallingHandlers(expr, message = function(m) {
      got <<- c(got, conditionMessage(m))
      invokeRestart("muffleMessage")
    })))
    list(messages = got, output = out)
  }
  withr_options <- function(values, code) {
    old <- options(values)
    on.exit(options(old))
    code
  }
  # One native call: the native code reports through the hook while the
  # bootstrap (about a second here) runs.
  shown <- withr_options(list(tavik.progress.delay = 0), messages_of(
    cdcov_test(big$x, big$y, big$z, replicates = 300, threads = 1, progress = TRUE, adjust = "none")))
  expect_identical(shown$output, character())
  expect_gte(length(shown$messages), 2L)
  lines <- head(shown$messages, -1L)
  replicates <- grepl("replicates", lines)
  expect_true(any(replicates))
  expect_true(all(grepl("^\rcdcov_test: [0-9]+ of 300 replicates, [0-9]+s elapsed, about [0-9]+s left *$",
                        lines[replicates])))
  # The phases before and after the replicates, in order.
  phases <- sub(",.*", "", sub("^\rcdcov_test: ", "", lines[!replicates]))
  expect_identical(unique(phases), c("choosing the bandwidths", "the statistic", "the estimate"))
  expect_match(tail(shown$messages, 1L), "^\r +\r$")
  expect_false(exists("progress", envir = tavik:::native_hooks, inherits = FALSE))
  # An error from the progress line ends the call with that error, and the
  # hook is removed all the same.
  failing <- function(total, ...) {
    list(update = function(done) stop("progress line failed"), finish = function() NULL)
  }
  err <- with_binding("progress_line", failing, tryCatch(
    cdcov_test(big$x, big$y, big$z, replicates = 300, threads = 1, progress = TRUE, adjust = "none"),
    error = identity))
  expect_identical(conditionMessage(err), "progress line failed")
  expect_false(exists("progress", envir = tavik:::native_hooks, inherits = FALSE))
  # Batches: the single call's line, once per batch, silenced the same way;
  # through progressr only where the user chose its handlers. `delay` is
  # tavik.progress.delay; `options` the user's further options; `wrap`
  # what the user wraps the call in. The batched test below takes well
  # under the default delay of two seconds.
  n <- 150
  medium <- list(x = big$x[1:n], y = big$y[1:n], z = big$z[1:n])
  batched <- function() cdcov_test(medium$x, medium$y, medium$z, replicates = 40, batch_size = 10, threads = 1,
                                   progress = TRUE, adjust = "none")
  single_line <- "^\rcdcov_test: [0-9]+ of 40 replicates, [0-9]+s elapsed, about [0-9]+s left *$"
  txt_bar <- list(progressr::handler_txtprogressbar)
  cases <- list(
    list(name = "the line", delay = 0, options = list(), wrap = identity, line = TRUE, bar = FALSE),
    list(name = "suppressMessages()", delay = 0, options = list(), wrap = suppressMessages,
         line = FALSE, bar = FALSE),
    list(name = "shorter than the delay", delay = 2, options = list(), wrap = identity,
         line = FALSE, bar = FALSE),
    list(name = "the user's handlers", delay = 0, wrap = identity, line = FALSE, bar = TRUE,
         options = list(progressr.handlers = txt_bar, progressr.enable_after = 0)),
    list(name = "the user's handlers, shorter than the delay", delay = 2, wrap = identity, line = FALSE,
         bar = FALSE, options = list(progressr.handlers = txt_bar)),
    list(name = "the user's handlers with a delay of their own", delay = 2, wrap = identity, line = FALSE,
         bar = TRUE, options = list(progressr.handlers = txt_bar, progressr.enable_after = 0.001)),
    list(name = "within with_progress()", delay = 0, line = FALSE, bar = TRUE,
         options = list(progressr.enable_after = 0),
         wrap = function(expr) progressr::with_progress(expr, enable = TRUE))
  )
  for (case in cases) {
    shown <- NULL
    stderr <- withr_options(c(list(tavik.progress.delay = case$delay), case$options), capture.output(
      shown <- messages_of(case$wrap(batched())), type = "message"))
    label <- case$name
    expect_identical(shown$output, character(), label = label)
    if (case$line) {
      expect_gte(length(shown$messages), 2L)
      lines <- head(shown$messages, -1L)
      expect_true(all(grepl(single_line, lines[grepl("replicates", lines)])), label = label)
      expect_true(all(grepl("^\rcdcov_test: (choosing the bandwidths|the statistic|the estimate), [0-9]+s elapsed *$",
                            lines[!grepl("replicates", lines)])), label = label)
      expect_match(tail(shown$messages, 1L), "^\r +\r$", label = label)
      expect_true(any(grepl("cdcov_test: 10 of 40 replicates", shown$messages, fixed = TRUE)), label = label)
    } else {
      expect_identical(shown$messages, character(), label = label)
    }
    # progressr's text bar, on stderr: one, also within the user's own
    # with_progress().
    bars <- sum(lengths(regmatches(stderr, gregexpr("100%", stderr, fixed = TRUE))))
    expect_identical(bars, if (case$bar) 1L else 0L, label = label)
    if (!case$bar) expect_identical(stderr, character(), label = label)
  }
  # Nothing with progress = FALSE, nor for calls shorter than the delay.
  for (args in list(list(replicates = 300, progress = FALSE),
                    list(replicates = 12, batch_size = 4, progress = FALSE),
                    list(replicates = 12, progress = TRUE),
                    list(replicates = 12, batch_size = 4, progress = TRUE))) {
    out <- NULL
    data <- if (args$replicates == 300) big else bf
    messages <- withr_options(list(tavik.progress.delay = if (args$progress) 2 else 0),
                              capture.output(out <- capture.output(invisible(
                                small_fixture(do.call(cdcov_test, c(data, threads = 1, args))))),
                                type = "message"))
    expect_identical(c(messages, out), character(), label = deparse(args))
  }
})

test_that("batches and early stopping give the same p-value in any units", {
  old_plan <- plan(sequential)
  on.exit(plan(old_plan), add = TRUE)
  scaled <- list(x = bf$x * 2^300, y = bf$y * 2^-200, z = bf$z)
  for (args in list(list(replicates = 13, batch_size = 4),
                    list(replicates = 40, batch_size = 3, stop_after = 4))) {
    plain <- do.call(seeded_test, args)
    got <- do.call(seeded_test, c(list(data = scaled), args))
    expect_identical(got$res$p.value, plain$res$p.value)
    expect_identical(got$res$replicates, plain$res$replicates)
    expect_identical(got$res$bootstrap, plain$res$bootstrap * 2^100)
    expect_identical(got$res$local, plain$res$local * 2^100)
  }
})

test_that("early stopping: the same rule, prefix and p-value on every path of both tests", {
  old_plan <- plan(sequential)
  on.exit(plan(old_plan), add = TRUE)
  set.seed(32)
  n <- 160
  z <- rnorm(n)
  x <- sin(z) + 0.5 * rnorm(n)
  # Independent of x and z: every path settles early.
  y <- rnorm(n)
  # Each path as a call: the default test (exact below n = 150 and fast from
  # there, here asked for), the kernel test exact and fast, no z; each in one
  # call and in batches.
  paths <- list(
    "default, exact" = list(x = x, y = y, z = z, method = "exact"),
    "default, fast" = list(x = x, y = y, z = z),
    "kernel, exact" = list(x = x, y = y, z = z, adjust = "none", bandwidth = 1.2, method = "exact"),
    "kernel, fast" = list(x = x, y = y, z = z, adjust = "none", bandwidth = 1.2, method = "fast"),
    "no z" = list(x = x, y = y)
  )
  for (name in names(paths)) {
    for (size in list(NULL, 12L)) {
      call <- c(paths[[name]], list(replicates = 199, threads = 2, progress = FALSE, batch_size = size))
      label <- paste0(name, if (!is.null(size)) ", batches")
      set.seed(7)
      full <- do.call(cdcov_test, call)
      if (name == "default, fast") expect_true(isTRUE(full$fast$used), label = label)
      reached <- cumsum(full$bootstrap >= full$statistic)
      for (h in c(1L, 4L)) {
        last <- match(h, reached)
        expect_false(is.na(last), label = label)
        set.seed(7)
        got <- do.call(cdcov_test, c(call, list(stop_after = h)))
        expect_identical(got$bootstrap, full$bootstrap[seq_len(last)], label = paste(label, "h =", h))
        expect_identical(got$p.value, h / last, label = paste(label, "h =", h))
        expect_identical(unname(got$statistic), unname(full$statistic), label = label)
      }
    }
  }
})

test_that("the stopping rule in R and in the native calls: p = h / L over the first L replicates", {
  boot <- c(0, 5, 0, 5, 5, 0)
  expect_identical(tavik:::settled_prefix(boot, 4, 2L), c(0, 5, 0, 5))
  expect_identical(tavik:::bootstrap_p_value(boot, 4, 6L, 2L), 2 / 4)
  expect_identical(tavik:::settled_prefix(boot, 4, 9L), boot)
  expect_identical(tavik:::bootstrap_p_value(boot, 4, 6L, 9L), 4 / 7)
  expect_identical(tavik:::settled_prefix(boot, 4, NULL), boot)
  # The fast native call stops where the rule settles, as the exact one does.
  set.seed(5)
  n <- 60
  X <- matrix(rnorm(n))
  Y <- matrix(rnorm(n))
  Z <- matrix(rnorm(n) / 2)
  set.seed(1)
  full <- tavik:::test_native_fast(X, Y, Z, 1, 40L, 2L, FALSE, FALSE, 1, 1e-8, n)
  last <- match(3L, cumsum(full$bootstrap >= full$statistic))
  expect_false(is.na(last))
  task <- list(x = X, y = Y, z = Z, kernel_scale = 1, x_is_distance = FALSE, y_is_distance = FALSE, exponent = 1,
               n = n, fast = TRUE)
  for (threads in c(1L, 2L)) {
    set.seed(1)
    got <- tavik:::test_native_fast(X, Y, Z, 1, 40L, threads, FALSE, FALSE, 1, 1e-8, n, stop_after = 3L)
    expect_identical(got$bootstrap, full$bootstrap[seq_len(last)])
    set.seed(1)
    expect_identical(tavik:::replicates_native(task, 40L, threads, 3L)$bootstrap, full$bootstrap[seq_len(last)])
  }
})
