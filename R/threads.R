# The thread policy of the package, in one place.
#
# The default number of threads is decided here, in R, where the user's
# limits are visible:
#   1. the cores this process may use: parallelly::availableCores() where it
#      is installed (it honours mc.cores, cgroups, job schedulers and
#      future's worker settings), otherwise parallel::detectCores();
#   2. no more than the physical cores: the kernels keep every vector unit
#      of a core busy, so a second hardware thread on the same core adds
#      nothing but contention for its caches;
#   3. capped by options(tavik.threads = ), by OMP_THREAD_LIMIT and by
#      OMP_NUM_THREADS (the variable that job schedulers and HPC users set
#      to say how many threads a process should run; its first number where
#      it lists one per nesting level);
#   4. one thread in a forked child process (see below), whatever the
#      caller asks: native_threads() hands the native code 1 there.
# The native code (team_size_for() in src/core/parallel.h) takes the count
# it is given and only enforces the hard bounds that keep the OpenMP
# runtime safe, whatever R hands it: at least 1, at most 8 per processor and
# the runtime's thread limit, and 1 in a process forked after the library
# was loaded. Within that count, a region of little work runs fewer threads
# (one per 1e9 floating-point operations, as data.table throttles its
# loops): beside a process that keeps a core busy, a second thread costs a
# small region more than it gains (bench/thread-cost.R). No result depends
# on the number of threads.
# The core counts take milliseconds to find and are kept (core_counts()).
#
# Forked children: GNU libgomp's threads do not survive fork(). A child
# inherits the parent's thread pool without its threads, and its first
# region of several threads waits for them forever. That happens whenever
# the parent ran OpenMP code before the fork: tavik's own, or another
# package's (data.table's sort, say) in a parent that never loaded tavik. So
# a forked child computes on one thread (as data.table does), recognised by
# either of two markers:
#   - R's own marker of a child forked by the parallel package. R forks a
#     running session only through parallel's mcfork() (under mclapply(),
#     mcparallel(), pvec(), makeForkCluster() and future's multicore plan;
#     system() and callr start new programs), which marks the child in
#     parallel's native code; parallel:::isChild() reads the mark (the same
#     fork sets R_isForkedChild, R's internal flag, which is not part of
#     the API packages may use). The mark is inherited by the child's own
#     children and holds however and whenever tavik came to be loaded, so
#     it also sees a child that loads tavik for the first time.
#   - the native library's record of a fork made after it was loaded, by
#     whatever means (its pthread_atfork handler, forked_since_load in
#     src/core/parallel.h, the one record of such forks; the native code
#     itself runs one thread there too). forked_since_load() asks it.
# A fork made outside the parallel package before tavik was loaded (by a
# package with a fork of its own) is the one case neither marker sees: no
# handler of tavik's existed yet, and a child's parent id says nothing about
# whether the child was forked or started afresh.


#' Number of threads used by default
#'
#' The default of the `threads` argument of [cdcor()] and [cdcov_test()]: the
#' physical cores this process may use, capped by the option `tavik.threads`
#' and by the environment variables `OMP_THREAD_LIMIT` and `OMP_NUM_THREADS`
#' where any of them is set, and 1 in a forked child process.
#'
#' A computation too small to gain from several threads (under about a
#' billion floating-point operations per thread, some tens of milliseconds)
#' runs on fewer: beside other work, a second thread would cost it time.
#' The number of threads changes only how long a computation takes, never its
#' result: every value, including the bootstrap replicates of [cdcov_test()]
#' after [set.seed()], is the same to the last bit for any number of threads.
#'
#' The cores this process may use are those that
#' [parallelly::availableCores()] reports where the package parallelly is
#' installed (it honours `options(mc.cores = )`, cgroups and the limits of job
#' schedulers such as Slurm), and otherwise all the cores of the machine
#' ([parallel::detectCores()]). Of these, at most the physical cores are used:
#' the computations keep the vector units of a core busy, so a second hardware
#' thread on the same core only competes for them. `OMP_NUM_THREADS`, which
#' job schedulers and HPC users set to the threads a process should run, is
#' a limit as `OMP_THREAD_LIMIT` is (where it lists one number per nesting
#' level, the first). A process forked by [parallel::mclapply()],
#' [parallel::mcparallel()] or `future`'s multicore plan computes on one
#' thread, whatever `threads` says, because the OpenMP runtime's threads do
#' not survive a fork; that holds also for a child that loads tavik for the
#' first time, after its parent ran OpenMP code of another package.
#'
#' @param verbose If `TRUE`, also print how the number was chosen.
#' @return A single integer, at least 1 (invisibly when `verbose`).
#'
#' @section Options:
#' \describe{
#'   \item{`tavik.threads`}{A whole number >= 1: at most this many threads are
#'     used by default, for example `options(tavik.threads = 2)` on a shared
#'     machine. Unset, all the physical cores this process may use.}
#' }
#'
#' @seealso [parallel::detectCores()], which counts the cores.
#' @examples
#' tavik_threads()
#' tavik_threads(verbose = TRUE)
#'
#' # At most one thread by default from now on:
#' old <- options(tavik.threads = 1)
#' tavik_threads()
#' options(old)
#' @export
tavik_threads <- function(verbose = FALSE) {
  # The count depends on the kept core counts' key (the environment holds
  # OMP_THREAD_LIMIT and OMP_NUM_THREADS) and the option tavik.threads; a
  # forked child is asked about every time.
  key <- list(core_key(), getOption("tavik.threads"))
  if (!verbose && identical(core_memory$threads_key, key)) return(if (in_forked_child()) 1L else core_memory$threads)
  steps <- character(0)
  note <- function(...) steps <<- c(steps, paste0(...))

  cores <- core_counts(fresh = verbose)
  threads <- cores$available
  note(threads, cores$source)
  physical <- cores$physical
  if (is_whole_number(physical) && physical >= 1 && physical < threads) {
    threads <- physical
    note("at most ", physical, " physical cores")
  }
  cap <- getOption("tavik.threads")
  if (!is.null(cap)) {
    if (!is_whole_number(cap) || cap < 1) {
      stop(errorCondition("option 'tavik.threads' must be a single whole number >= 1",
                          class = "tavik_input_error", call = NULL))
    }
    if (cap < threads) threads <- cap
    note("option tavik.threads = ", cap)
  }
  threads <- omp_environment_cap(threads, note)
  threads <- max(1L, as.integer(threads))
  core_memory$threads_key <- key
  core_memory$threads <- threads
  if (in_forked_child()) {
    threads <- 1L
    note("a forked child process (the OpenMP runtime's threads do not survive a fork): 1 thread")
  }
  if (!verbose) return(threads)
  cat(sprintf("tavik uses %d thread%s by default:\n", threads, if (threads == 1L) "" else "s"),
      paste0("  - ", steps, "\n"), sep = "")
  cat(format_vector_sets(vector_sets_native()), "\n", sep = "")
  invisible(threads)
}

# The cores this process may use (with where the figure comes from) and the
# physical cores of the machine. Both take milliseconds to find (the
# physical count runs a command on Linux), which small calls would pay every
# time, so they are kept: the physical count for the session, the available
# one for as long as the process, the options and the environment variables
# that it depends on stay the same (a change of affinity or of the cgroups
# of a running process is not seen until one of those changes, or until
# tavik_threads(verbose = TRUE), which looks afresh).
core_memory <- new.env(parent = emptyenv())

core_counts <- function(fresh = FALSE) {
  key <- core_key()
  if (!fresh && identical(core_memory$key, key)) return(core_memory$counts)
  counts <- if (requireNamespace("parallelly", quietly = TRUE)) {
    list(available = parallelly::availableCores()[[1L]],
         source = " cores available to this process (parallelly::availableCores())")
  } else {
    detected <- parallel::detectCores()
    list(available = if (is.na(detected)) 1L else detected, source = " cores on this machine (parallel::detectCores())")
  }
  if (is.null(core_memory$physical) || fresh) {
    core_memory$physical <- suppressWarnings(parallel::detectCores(logical = FALSE))
  }
  counts$physical <- core_memory$physical
  core_memory$key <- key
  core_memory$counts <- counts
  counts
}

# What the kept counts depend on: the process, the options mc.cores and
# parallelly.*, and the environment (all of it: comparing it whole costs
# less than picking out the variables of the schedulers, and a small call
# pays this every time).
core_key <- function() {
  options <- .Options
  list(Sys.getpid(), options[names(options) == "mc.cores" | startsWith(names(options), "parallelly.")],
       Sys.getenv())
}

# `threads` capped by OMP_THREAD_LIMIT and OMP_NUM_THREADS, each limit set
# given to `note`.
omp_environment_cap <- function(threads, note) {
  for (variable in c("OMP_THREAD_LIMIT", "OMP_NUM_THREADS")) {
    limit <- omp_environment_limit(variable)
    if (!is.na(limit)) {
      if (limit < threads) threads <- limit
      note(variable, " = ", limit)
    }
  }
  threads
}

# The whole number >= 1 that the environment variable `variable` sets, or
# NA. OMP_NUM_THREADS may list one number per nesting level ("4,2"); the
# first is the one for a region like tavik's, which nests none.
omp_environment_limit <- function(variable) {
  value <- Sys.getenv(variable, "")
  if (variable == "OMP_NUM_THREADS") value <- sub(",.*$", "", value)
  limit <- suppressWarnings(as.numeric(trimws(value)))
  if (is_whole_number(limit) && limit >= 1) limit else NA_real_
}

# TRUE in a forked child process (see the policy above).
in_forked_child <- function() {
  forked_since_load() || forked_by_parallel()
}

# TRUE in a process forked since the native library was loaded.
forked_since_load <- function() forked_since_load_native()

# R's mark of a child forked by the parallel package, read through
# parallel:::isChild() (looked up rather than called with `:::`, and FALSE
# should a later R drop it).
forked_by_parallel <- function() {
  is_child <- get0("isChild", envir = asNamespace("parallel"), mode = "function", inherits = FALSE)
  !is.null(is_child) && isTRUE(tryCatch(is_child(), error = function(e) FALSE))
}

# The thread count handed to the native code: the caller's, or 1 in a
# forked child, whatever the caller asked.
native_threads <- function(threads) {
  if (in_forked_child()) 1L else threads
}

# The verbose report's line on the vector instructions the computations run
# with on this processor.
format_vector_sets <- function(sets) {
  described <- c(avx512 = "AVX-512, 8 doubles per instruction", avx2 = "AVX2, 4 doubles per instruction",
                 portable = "portable C++, as the compiler vectorises it")
  others <- setdiff(sets$supported, sets$in_use)
  sprintf("vector instructions: %s (%s)%s", sets$in_use, described[[sets$in_use]],
          if (length(others)) paste0("; also built and supported here: ", paste(others, collapse = ", ")) else "")
}
