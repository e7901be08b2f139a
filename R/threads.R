#' Number of threads used by default
#'
#' The default of the `threads` argument of [cdcor()] and [cdcov_test()]: the
#' number of cores of the machine, capped by the option `tavik.threads` and
#' by the environment variable `OMP_THREAD_LIMIT` where either is set.
#'
#' The number of threads changes only how long a computation takes, never its
#' result: every value, including the bootstrap replicates of [cdcov_test()]
#' after [set.seed()], is the same to the last bit for any number of threads.
#'
#' @return A single integer, at least 1.
#'
#' @section Options:
#' \describe{
#'   \item{`tavik.threads`}{A whole number >= 1: at most this many threads are
#'     used by default, for example `options(tavik.threads = 2)` on a shared
#'     machine. Unset, all cores are used.}
#' }
#'
#' @seealso [parallel::detectCores()], which counts the cores.
#' @examples
#' tavik_threads()
#'
#' # At most one thread by default from now on:
#' old <- options(tavik.threads = 1)
#' tavik_threads()
#' options(old)
#' @export
tavik_threads <- function() {
  threads <- parallel::detectCores()
  if (is.na(threads) || threads < 1) threads <- 1L
  cap <- getOption("tavik.threads")
  if (!is.null(cap)) {
    if (!is_whole_number(cap) || cap < 1) {
      stop("option 'tavik.threads' must be a single whole number >= 1", call. = FALSE)
    }
    threads <- min(threads, cap)
  }
  limit <- suppressWarnings(as.numeric(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (is_whole_number(limit) && limit >= 1) threads <- min(threads, limit)
  as.integer(threads)
}
