# Progress of long calls: one line, shown only once the call has run for
# `delay` seconds (2 by default; the option `tavik.progress.delay` changes
# it, which the tests use), rewritten at most every `interval` seconds, and
# cleared at the end. It counts from the call's start and names the phase
# under way (the bandwidth search or the regressions, the statistic, the
# replicates, the estimate), so that a user sees from the first seconds what
# the call is doing. It is written as a message without a newline, so that
# suppressMessages() silences it and it never mixes with printed results.

format_seconds <- function(s) {
  s <- max(0, round(s))
  if (s < 60) return(sprintf("%ds", s))
  if (s < 3600) return(sprintf("%dm %02ds", s %/% 60, s %% 60))
  sprintf("%dh %02dm", s %/% 3600, (s %% 3600) %/% 60)
}

# The replicates' line. `elapsed` counts from the call's start; the time left
# from the replicates' own rate (`replicate_seconds` spent on `done`), a
# worst case under early stopping (`at_most`), which may end sooner.
progress_text <- function(done, total, elapsed, replicate_seconds = elapsed, at_most = FALSE) {
  left <- if (done > 0) format_seconds(replicate_seconds * (total - done) / done) else "?"
  sprintf("cdcov_test: %s of %s replicates, %s elapsed, %s %s left",
          format(done, big.mark = ","), format(total, big.mark = ","),
          format_seconds(elapsed), if (at_most) "at most" else "about", left)
}

# What writes the line: each text padded to cover the longer one before it.
progress_writer <- function(write) {
  width <- 0L
  list(show = function(text) {
    pad <- max(0L, width - nchar(text))
    width <<- nchar(text)
    write(paste0("\r", text, strrep(" ", pad)))
  }, clear = function() {
    if (width > 0L) write(paste0("\r", strrep(" ", width), "\r"))
    width <<- 0L
  })
}

default_clock <- function() proc.time()[["elapsed"]]
default_write <- function(text) message(text, appendLF = FALSE)

# The progress of the call under way, when it shows one: its start, clock,
# writer and phase. Calls made within it (cdcov_citest()'s tests) add none.
call_progress <- new.env(parent = emptyenv())

# Starts the progress of a call that asked for it; TRUE if this call owns
# it, for progress_end().
progress_begin <- function(progress, delay = getOption("tavik.progress.delay", 2), interval = 0.25,
                           clock = default_clock, write = default_write) {
  if (!isTRUE(progress) || !is.null(call_progress$start)) return(FALSE)
  call_progress$start <- clock()
  call_progress$clock <- clock
  call_progress$writer <- progress_writer(write)
  call_progress$delay <- delay
  call_progress$interval <- interval
  call_progress$last <- -Inf
  call_progress$phase <- NULL
  TRUE
}

progress_end <- function(began) {
  if (!isTRUE(began)) return(invisible())
  call_progress$writer$clear()
  rm(list = ls(call_progress, all.names = TRUE), envir = call_progress)
  invisible()
}

# The phase under way, shown at once if the call is past the delay; then
# refreshed by progress_tick() from within long phases.
progress_phase <- function(text) {
  if (is.null(call_progress$start)) return(invisible())
  call_progress$phase <- text
  call_progress$phase_start <- call_progress$clock()
  show_phase(force = TRUE)
}

progress_tick <- function() {
  if (!is.null(call_progress$start) && !is.null(call_progress$phase)) show_phase(force = FALSE)
  invisible()
}

show_phase <- function(force) {
  now <- call_progress$clock()
  if (now - call_progress$start < call_progress$delay) return(invisible())
  if (!force && now - call_progress$last < call_progress$interval) return(invisible())
  call_progress$last <- now
  call_progress$writer$show(sprintf("cdcov_test: %s, %s elapsed", call_progress$phase,
                                    format_seconds(now - call_progress$start)))
  invisible()
}

# A progress line for `total` replicates, started now. Within a call's
# progress it shares the call's start, clock and line; on its own (the
# tests) it counts from now. `clock` gives seconds and `write` shows text;
# both are replaceable for tests. `at_most`: the time left is a worst case.
progress_line <- function(total, delay = getOption("tavik.progress.delay", 2), interval = 0.25,
                          clock = default_clock, write = default_write, at_most = FALSE) {
  within_call <- !is.null(call_progress$start)
  if (within_call) {
    clock <- call_progress$clock
    writer <- call_progress$writer
    start <- call_progress$start
    delay <- call_progress$delay
  } else {
    writer <- progress_writer(write)
    start <- clock()
  }
  replicates_start <- clock()
  last <- -Inf
  shown <- FALSE
  finished <- FALSE
  update <- function(done) {
    if (finished) return(invisible())
    now <- clock()
    if (now - start < delay || now - last < interval) return(invisible())
    last <<- now
    shown <<- TRUE
    writer$show(progress_text(done, total, now - start, now - replicates_start, at_most))
    invisible()
  }
  # Within a call, the call clears the line at its end (a later phase may
  # still show on it).
  finish <- function() {
    if (!finished && shown && !within_call) writer$clear()
    finished <<- TRUE
    invisible()
  }
  list(update = update, finish = finish)
}

# Whether the user shows progressr's progress already: with global handlers,
# or from within progressr::with_progress(), whose handlers then receive the
# test's progress (a second with_progress() would draw a second bar).
progressr_active <- function() {
  if (isTRUE(progressr::handlers(global = NA))) return(TRUE)
  with_progress <- progressr::with_progress
  for (frame in seq_len(sys.nframe())) {
    if (identical(sys.function(frame), with_progress)) return(TRUE)
  }
  FALSE
}

# Whether the user chose progressr's handlers: set them with
# progressr::handlers() (which sets the option progressr.handlers), made
# them global, or runs the call within progressr::with_progress().
progressr_chosen <- function() {
  requireNamespace("progressr", quietly = TRUE) &&
    (!is.null(getOption("progressr.handlers")) || progressr_active())
}

# Progress of the batches of one test. `run(body)` calls body(report), where
# report(done, size) is called after each batch examined with the replicates
# done so far and the batch's size. By default on the package's own line, as
# for one native call (the same text, the same delay, a message that
# suppressMessages() silences), updated once per batch. Where the user chose
# progressr's handlers, through them instead: within the user's own
# with_progress() or global handlers as they are; otherwise the test sets
# the user's handlers up itself for its duration, shown after the same
# delay unless the option progressr.enable_after names another one.
batch_reporter <- function(progress, total, at_most = FALSE) {
  if (!progress) {
    return(list(run = function(body) body(function(done, size) NULL),
                finish = function() invisible()))
  }
  if (progressr_chosen()) {
    run <- function(body) {
      steps <- function() {
        signal <- progressr::progressor(steps = total)
        body(function(done, size) {
          signal(amount = size, message = sprintf("%d of %d replicates", done, total))
        })
      }
      if (progressr_active()) return(steps())
      # progressr sets the option to 0 when it is loaded: 0 is its default.
      after <- getOption("progressr.enable_after")
      if (is.null(after) || identical(as.numeric(after), 0)) {
        old <- options(progressr.enable_after = getOption("tavik.progress.delay", 2))
        on.exit(options(old))
      }
      progressr::with_progress(steps(), enable = TRUE)
    }
    return(list(run = run, finish = function() invisible()))
  }
  line <- progress_line(total, at_most = at_most)
  list(run = function(body) body(function(done, size) line$update(done)),
       finish = line$finish)
}
