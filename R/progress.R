# Progress of long bootstraps: one line, shown only after the first
# `delay` seconds (2 by default; the option `tavik.progress.delay` changes it,
# which the tests use), rewritten at most every `interval` seconds, and
# cleared at the end. It is written as a message without a newline, so that
# suppressMessages() silences it and it never mixes with printed results.

format_seconds <- function(s) {
  s <- max(0, round(s))
  if (s < 60) return(sprintf("%ds", s))
  if (s < 3600) return(sprintf("%dm %02ds", s %/% 60, s %% 60))
  sprintf("%dh %02dm", s %/% 3600, (s %% 3600) %/% 60)
}

progress_text <- function(done, total, elapsed) {
  left <- if (done > 0) format_seconds(elapsed * (total - done) / done) else "?"
  sprintf("cdcov_test: %s of %s replicates, %s elapsed, about %s left",
          format(done, big.mark = ","), format(total, big.mark = ","),
          format_seconds(elapsed), left)
}

# A progress line for `total` replicates, started now. `clock` gives seconds
# and `write` shows text; both are replaceable for tests.
progress_line <- function(total, delay = getOption("tavik.progress.delay", 2), interval = 0.25,
                          clock = function() proc.time()[["elapsed"]],
                          write = function(text) message(text, appendLF = FALSE)) {
  start <- clock()
  last <- -Inf
  width <- 0L
  finished <- FALSE
  update <- function(done) {
    if (finished) return(invisible())
    now <- clock()
    if (now - start < delay || now - last < interval) return(invisible())
    last <<- now
    text <- progress_text(done, total, now - start)
    pad <- max(0L, width - nchar(text))
    width <<- nchar(text)
    write(paste0("\r", text, strrep(" ", pad)))
    invisible()
  }
  finish <- function() {
    if (!finished && width > 0L) write(paste0("\r", strrep(" ", width), "\r"))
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
batch_reporter <- function(progress, total) {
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
  line <- progress_line(total)
  list(run = function(body) body(function(done, size) line$update(done)),
       finish = line$finish)
}
