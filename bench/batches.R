# Timings of cdcov_test() in batches: the cost of batches against one native
# call, batches on two background processes against one call with two
# threads, and early stopping on a true null. Prints timings; not a test.
#
#   Rscript bench/batches.R [repeats]
#
# with tavik, future and parallelly installed (R_LIBS=<library> for a private
# build). Each figure is the best of `repeats` runs (default 3). "cpu" is the
# processor time of this R process (with its threads) over the wall time;
# the time of background workers is not in it. On a shared machine, read the
# figures with the processor time they got.

suppressPackageStartupMessages({
  library(tavik)
  library(future)
})
args <- commandArgs(trailingOnly = TRUE)
repeats <- if (length(args) >= 1L) as.integer(args[[1L]]) else 3L

processor <- tryCatch({
  info <- readLines("/proc/cpuinfo")
  sub(".*:\\s*", "", grep("^model name", info, value = TRUE)[1L])
}, error = function(e) NA_character_)
cat(sprintf("processor: %s; %d cores; R %s; tavik %s; future %s\n", processor,
            parallel::detectCores(), getRversion(), packageVersion("tavik"),
            packageVersion("future")))

make_data <- function(n, seed) {
  set.seed(seed)
  z <- rnorm(n)
  # X and Y both depend on Z and are independent given Z.
  list(x = sin(2 * z) + rnorm(n, sd = 0.5), y = z^2 + rnorm(n, sd = 0.5), z = z)
}

# Best wall time of `repeats` runs of `f`, with the processor time of this
# process during that run, and the last result.
timed <- function(f, times = repeats) {
  best <- NULL
  for (i in seq_len(times)) {
    gc()
    t0 <- proc.time()
    res <- f()
    t <- proc.time() - t0
    wall <- t[["elapsed"]]
    cpu <- t[["user.self"]] + t[["sys.self"]]
    if (is.null(best) || wall < best$wall) {
      best <- list(wall = wall, cpu = cpu / wall, cpu_s = cpu, res = res)
    }
  }
  best
}

report <- function(label, t, extra = "") {
  cat(sprintf("  %-44s %7.3f s  cpu %4.2f %7.3f cpu-s  %s\n", label, t$wall, t$cpu, t$cpu_s, extra))
}

run <- function(d, seed = 1, ...) {
  set.seed(seed)
  cdcov_test(d$x, d$y, d$z, progress = FALSE, ...)
}

# 1. Batches in sequence against one native call (same thread count).
n <- 1000
B <- 200
d <- make_data(n, 1)
threads <- tavik_threads()
cat(sprintf("\n1. n = %d, B = %d, %d threads, plan(sequential)\n", n, B, threads))
plan(sequential)
stat_only <- timed(function() run(d, replicates = 0, threads = threads))
one_call <- timed(function() run(d, replicates = B, threads = threads))
batches <- timed(function() run(d, replicates = B, batch_size = 50, threads = threads))
# The cost of a batch in processor time (steadier than wall time when other
# work shares the processor) and in wall time.
per_replicate <- (one_call$cpu_s - stat_only$cpu_s) / B
report("statistic only (replicates = 0)", stat_only)
report("one native call", one_call, sprintf("%.4f cpu-s per replicate", per_replicate))
report("4 batches of 50", batches,
       sprintf("wall %+.1f%%, cpu %+.1f%%: %.3f cpu-s per extra batch = %.1f replicates",
               100 * (batches$wall / one_call$wall - 1), 100 * (batches$cpu_s / one_call$cpu_s - 1),
               (batches$cpu_s - one_call$cpu_s) / 3,
               (batches$cpu_s - one_call$cpu_s) / 3 / per_replicate))

# 2. Two background processes with one thread each against one call with two.
cat(sprintf("\n2. n = %d, B = %d: plan(multisession, workers = 2), 1 thread each\n", n, B))
two_threads <- timed(function() run(d, replicates = B, threads = 2))
plan(multisession, workers = 2)
invisible(value(future(NULL)))  # the workers are started before timing
multi <- timed(function() run(d, replicates = B, batch_size = 50, threads = 1))
multi_default <- timed(function() run(d, replicates = B, batch_size = 50))
plan(sequential)
report("one native call, 2 threads", two_threads)
report("4 batches of 50 on 2 workers, threads = 1", multi,
       sprintf("%.2f x the one call", multi$wall / two_threads$wall))
report("the same, threads left to the workers", multi_default,
       sprintf("%.2f x the one call", multi_default$wall / two_threads$wall))
stopifnot(identical(multi$res$bootstrap, batches$res$bootstrap),
          identical(multi_default$res$bootstrap, batches$res$bootstrap))

# 3. Early stopping on a true null.
n <- 500
B <- 999
cat(sprintf("\n3. n = %d, B = %d, true null, %d threads, plan(sequential)\n", n, B, threads))
d <- make_data(n, 2)
full <- timed(function() run(d, replicates = B, threads = threads), times = 1)
report("all replicates, one native call", full, sprintf("p = %.3f", full$res$p.value))
for (seed in 1:5) {
  early <- timed(function() run(d, seed = seed, replicates = B, stop_after = 10, threads = threads),
                 times = 1)
  report(sprintf("stop_after = 10 (batches of %d), seed %d", early$res$batch_size, seed), early,
         sprintf("%3d replicates, p = %.3f, %4.1f%% of the full run's time", early$res$replicates,
                 early$res$p.value, 100 * early$wall / full$wall))
}
