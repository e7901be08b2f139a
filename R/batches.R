# The bootstrap of cdcov_test() in batches: each batch is one native call
# with its own L'Ecuyer-CMRG random-number stream, evaluated as a future when
# the `future` package is installed (so that the user's future::plan() decides
# where it runs) and in sequence otherwise, with the same streams and the same
# result. Optionally the bootstrap stops early once the answer is clear
# (Besag and Clifford's sequential p-value).

# The size of the batches, or NULL for one native call on the session's own
# stream (also with `stop_after`, which that call then honours itself).
# Never more than the replicates asked for.
resolve_batch_size <- function(batch_size, replicates) {
  if (replicates == 0L || is.null(batch_size)) return(NULL)
  as.integer(min(batch_size, replicates))
}

# A .Random.seed of kind L'Ecuyer-CMRG (the test future.apply uses).
is_lecuyer_seed <- function(seed) {
  is.integer(seed) && length(seed) == 7L && !anyNA(seed) && seed[1L] %% 10000L == 407L
}

set_session_seed <- function(seed) {
  env <- globalenv()
  if (is.null(seed)) {
    if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env)
  } else {
    assign(".Random.seed", seed, envir = env)
  }
}

# One random-number state per batch, derived from the session's state exactly
# as future.apply derives the states of its elements with `future.seed = TRUE`:
# the session's generator seeds an L'Ecuyer-CMRG generator (or is used as it
# is when it is of that kind), batch i gets sub-stream 1 of stream i, and the
# session's own stream moves on by one draw, whatever is done with the
# batches afterwards.
batch_streams <- function(count) {
  next_stream <- batch_stream_source()
  lapply(seq_len(count), function(i) next_stream())
}

# The same streams, made one at a time as batches start: the session's
# stream moves on by its one draw here, and each call of the function
# returned gives the next batch's state, so nothing is made for batches
# that never start.
batch_stream_source <- function() {
  env <- globalenv()
  start <- get0(".Random.seed", envir = env, inherits = FALSE)
  if (!is_lecuyer_seed(start)) {
    # Switching the kind seeds the new generator with one draw of the old
    # one; the session's state is put back afterwards.
    kinds <- RNGkind()
    RNGkind("L'Ecuyer-CMRG")
    seed <- get(".Random.seed", envir = env, inherits = FALSE)
    set_session_seed(start)
    if (is.null(start)) RNGkind(kinds[1L])
    start <- seed
  }
  sample.int(1L, 1L)
  function() {
    stream <- parallel::nextRNGSubStream(start)
    start <<- parallel::nextRNGStream(start)
    stream
  }
}

# Threads for a batch when the user left `threads` at its default: the
# default of the process where the batch runs, tavik_threads(), which counts
# the cores that process may use with parallelly::availableCores(): that
# honours the limits of future's workers (one core each for multisession
# workers unless the plan says otherwise), of schedulers (Slurm, SGE, PBS,
# LSF) and of cgroups, so workers sharing a host do not oversubscribe it;
# a forked worker gets one thread.
worker_threads <- function() tavik_threads()

future_available <- function() requireNamespace("future", quietly = TRUE)

# One batch: `size` replicates on the random-number state `stream`. Runs in
# the calling session or in a worker; leaves the random-number state of the
# process as it found it. `threads` NULL means worker_threads(). Only the
# first batch computes the observed statistic and its local values; the
# others compute just what the replicates share. `fingerprint` is what every batch
# of one test must agree on: the statistic without z (it costs no more than
# the setup every batch needs), the fingerprint of the Y-side sums with z.
run_batch <- function(task, stream, size, threads, first) {
  if (is.null(threads)) threads <- worker_threads()
  old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(set_session_seed(old))
  set_session_seed(stream)
  res <- with_memory_check(
    if (isTRUE(task$fast)) {
      fast_native(task, size, threads)
    } else if (task$conditional) {
      test_native_replicates(task$x, task$y, task$z, task$kernel_scale, size, threads,
                             task$x_is_distance, task$y_is_distance, task$exponent, 0L, first,
                             task$weights, if (!is.null(task$blocks)) draw_block_permutations(task$blocks, size))
    } else {
      replicates_native(task, size, threads, NULL)
    },
    "cdcov_test", task$n, size, task$call, threads, batch = TRUE, conditional = task$conditional,
    orders_given = orders_given(task))
  list(statistic = res$statistic, local = if (first) res$local,
       statistic_bound = if (first) res$statistic_bound, local_bound = if (first) res$local_bound,
       variances = if (first) res$variances, rank = if (first) res$rank,
       fingerprint = if (task$conditional && !isTRUE(task$fast)) res$fingerprint else res$statistic,
       bootstrap = res$bootstrap)
}



# The bootstrap in batches of `batch_size` replicates, examined in batch
# order. With `stop_after` = h, the first replicate L at which h replicates
# have reached the observed statistic ends it with p = h / L; batches after
# the one holding L are not started (those already running on other workers
# are waited for, their replicates unused). Otherwise p = (1 + g) / (1 + B)
# as for one call. The session's random-number state afterwards is the one batch_streams()
# left, whatever the plan and however many batches ran.
#
# Returns list(statistic, local, bootstrap, used, p_value, statistic_bound,
# local_bound), in the units the native code computes in (see units.R).
run_batches <- function(task, replicates, batch_size, stop_after, threads, progress, call) {
  count <- as.integer(ceiling(replicates / batch_size))
  # Sizes and streams are made as batches start: what a call keeps grows
  # with the batches it runs, not with `replicates`.
  size_of <- function(i) if (i < count) batch_size else replicates - batch_size * (count - 1L)
  next_stream <- batch_stream_source()
  after <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(set_session_seed(after), add = TRUE)

  use_future <- future_available()
  workers <- if (use_future) future::nbrOfWorkers() else 1
  workers <- if (is.finite(workers)) max(1L, as.integer(workers)) else count

  launch <- function(i) {
    globals <- list(run_batch = run_batch, task = task, stream = next_stream(),
                    size = size_of(i), threads = threads, first = i == 1L)
    if (use_future) {
      future::future(quote(run_batch(task, stream, size, threads, first)), substitute = FALSE,
                     globals = globals, packages = "tavik", seed = FALSE,
                     label = sprintf("tavik-batch-%d", i))
    } else {
      do.call(run_batch, globals[-1L])
    }
  }

  reporter <- batch_reporter(progress, replicates, at_most = !is.null(stop_after))
  on.exit(reporter$finish(), add = TRUE)
  # The batches launched and not yet examined. However the call ends (the
  # answer settled early, an error, an interrupt, a time limit), those
  # still running elsewhere are waited for and their replicates left
  # unused: a forked worker that nobody collects would go on computing and
  # then stay behind as a sleeping process, and a busy worker would hold up
  # the next call anyway.
  pending <- list()
  on.exit(collect_batches(pending), add = TRUE)
  reporter$run(function(report) {
    boot <- list()
    launched <- 0L
    done <- 0L
    hits <- 0L
    used <- NULL
    first <- NULL
    statistic <- NULL
    fingerprint <- NULL
    for (i in seq_len(count)) {
      while (launched < count && launched - i + 1L < workers) {
        launched <- launched + 1L
        pending[[as.character(launched)]] <<- launch(launched)
      }
      key <- as.character(i)
      res <- if (use_future) future::value(pending[[key]]) else pending[[key]]
      pending[[key]] <<- NULL
      if (i == 1L) {
        first <- res
        statistic <- res$statistic
        fingerprint <- res$fingerprint
      } else if (!identical(res$fingerprint, fingerprint)) {
        stop(errorCondition(sprintf(paste0(
          "batch %d of the bootstrap computed other sums than batch 1 ",
          "(%.17g, not %.17g): do all workers run the same version of tavik?"),
          i, res$fingerprint, fingerprint), call = call))
      }
      b <- res$bootstrap
      if (!is.null(stop_after)) {
        last <- settled_at(b, statistic, stop_after - hits)
        if (!is.na(last)) {
          boot[[i]] <- b[seq_len(last)]
          used <- done + last
          report(used, size_of(i))
          # Batches already running elsewhere are collected on the way out.
          break
        }
        hits <- hits + sum(reaches(b, statistic))
      }
      boot[[i]] <- b
      done <- done + length(b)
      report(done, size_of(i))
    }
    boot <- unlist(boot, use.names = FALSE)
    list(statistic = statistic, local = first$local, bootstrap = boot, used = length(boot),
         p_value = bootstrap_p_value(boot, statistic, replicates, stop_after),
         statistic_bound = first$statistic_bound, local_bound = first$local_bound, variances = first$variances,
         rank = first$rank)
  })
}

# Waits for the batches among `pending` that are futures, dropping their
# values, output and conditions (also the warnings of a worker that did not
# deliver: under a time limit, a forked worker inherits the limit).
collect_batches <- function(pending) {
  for (batch in pending) {
    if (inherits(batch, "Future")) {
      tryCatch(withCallingHandlers(future::value(batch, stdout = FALSE, signal = FALSE),
                                   warning = function(w) invokeRestart("muffleWarning")),
               error = function(e) NULL)
    }
  }
}

# The bootstrap as one native call on the session's random-number stream,
# with the native code's progress reports shown on a line of their own.
run_single <- function(task, replicates, threads, progress, stop_after = NULL) {
  if (progress && replicates > 0L) {
    # Early stopping may end the native call sooner.
    line <- progress_line(replicates, at_most = !is.null(stop_after))
    on.exit(line$finish(), add = TRUE)
    native_hooks$progress <- function(done, total) line$update(done)
    on.exit(if (exists("progress", envir = native_hooks, inherits = FALSE)) {
      rm("progress", envir = native_hooks)
    }, add = TRUE, after = FALSE)
  }
  with_memory_check(replicates_native(task, replicates, threads, stop_after),
                    "cdcov_test", task$n, replicates, task$call, threads, conditional = task$conditional,
                    orders_given = orders_given(task))
}

# Whether R draws a task's replicate orders and hands them in: the
# permutations without z, the block permutations of the default test.
orders_given <- function(task) !task$conditional || !is.null(task$blocks)

# What the native calls of one test need, from prepare_samples(), and the
# user's call for the errors of the memory check.
native_task <- function(prepared, exponent, call) {
  list(x = prepared$xs$data, y = prepared$ys$data, z = prepared$kernel$z, kernel_scale = prepared$kernel$scale,
       x_is_distance = prepared$xs$is_distance, y_is_distance = prepared$ys$is_distance,
       exponent = exponent, n = prepared$n, conditional = ncol(prepared$zs$data) > 0L, call = call)
}

# The bootstrap of cdcov_test() as the arguments ask: one native call or
# batches, for the native task (native_task()) on `threads` threads.
# Returns list(statistic, local, bootstrap, used, p_value, batch_size,
# statistic_bound, local_bound), in the units the native code computes in; the p-value is the same in any
# units.
cdcov_bootstrap <- function(task, threads, replicates, batch_size, stop_after, threads_given, progress, call) {
  size <- resolve_batch_size(batch_size, replicates)
  if (is.null(size)) {
    res <- run_single(task, replicates, threads, progress, stop_after)
    boot <- if (replicates > 0L) settled_prefix(res$bootstrap, res$statistic, stop_after) else numeric(0)
    return(list(statistic = res$statistic, local = res$local, bootstrap = boot, used = length(boot),
                p_value = bootstrap_p_value(boot, res$statistic, replicates, stop_after), batch_size = NULL,
                statistic_bound = res$statistic_bound, local_bound = res$local_bound, variances = res$variances,
                rank = res$rank))
  }
  res <- run_batches(task, replicates, size, stop_after, if (threads_given) threads else NULL, progress, call)
  res$batch_size <- size
  res
}

# The p-value from the replicates used (`boot`) of the `replicates` asked
# for: where early stopping settled the test (h = `stop_after` of them reach
# the statistic, the last one used among them), h / L (Besag and Clifford);
# otherwise (1 + g) / (1 + B) with g of the B replicates reaching it. NA
# without replicates.
bootstrap_p_value <- function(boot, statistic, replicates, stop_after) {
  if (replicates == 0L) return(NA_real_)
  if (!is.null(stop_after)) {
    last <- settled_at(boot, statistic, stop_after)
    if (!is.na(last)) return(stop_after / last)
  }
  (1 + sum(reaches(boot, statistic))) / (1 + replicates)
}

# The replicates that early stopping uses: those up to the one where the
# test is settled, all of them where it is not. The native calls stop there
# themselves (every replicate after it is unused), so this only guards the
# rule: one prefix on every path.
settled_prefix <- function(boot, statistic, stop_after) {
  if (is.null(stop_after)) return(boot)
  last <- settled_at(boot, statistic, stop_after)
  if (is.na(last)) boot else boot[seq_len(last)]
}

# The stopping rule's two facts, in R's one place (inside one native call,
# SequentialStop in src/core/early_stop.h applies the same rule): a
# replicate reaches the statistic when it is at least as large, and the
# test is settled at the replicate where the `needed`-th one reaches it.
# settled_at() returns that replicate's position in `boot`, NA when fewer
# than `needed` reach it.
reaches <- function(boot, statistic) boot >= statistic

settled_at <- function(boot, statistic, needed) {
  reached <- which(reaches(boot, statistic))
  if (length(reached) >= needed) reached[needed] else NA_integer_
}
