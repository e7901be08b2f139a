# What the default thread count costs beside other work: each call with the
# default threads against threads = 1, on two cores of which another
# process keeps one busy. Run it pinned to two cores with a spinner on one:
#   taskset -c 0,1 Rscript bench/thread-cost.R [sizes] [repeats] &
#   taskset -c 1 sh -c 'while :; do :; done'
# (bench/thread-cost.sh does both). Prints, for each call and n, the median
# elapsed seconds of `repeats` runs with one thread and with the default,
# and their ratio (the goal: at most 1.1).
args <- commandArgs(TRUE)
sizes <- if (length(args) >= 1L) as.integer(strsplit(args[[1L]], ",")[[1L]]) else c(200L, 500L, 1000L, 2000L)
repeats <- if (length(args) >= 2L) as.integer(args[[2L]]) else 5L
suppressPackageStartupMessages(library(tavik))
cat(sprintf("processor: %s; cores this process may use: %d; default threads: %d\n",
            sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]),
            parallel::detectCores(), tavik_threads()))
calls <- list(
  "test with z (kernel, 49 replicates)" = function(d, threads) {
    cdcov_test(d$x, d$y, d$z, replicates = 49, bandwidth = 0.5, adjust = "none", threads = threads)
  },
  "test with z (default, 49 replicates)" = function(d, threads) {
    cdcov_test(d$x, d$y, d$z, replicates = 49, threads = threads)
  },
  "test without z (299 replicates)" = function(d, threads) cdcov_test(d$x, d$y, replicates = 299, threads = threads),
  "cdcor with z" = function(d, threads) cdcor(d$x, d$y, d$z, threads = threads)
)
# The median over `repeats` of the seconds per call, each measurement
# repeating the call often enough to last about 50 ms (the clock counts
# milliseconds, which would otherwise decide the ratio of calls of a few).
timed <- function(f) {
  first <- suppressWarnings(system.time(f())[["elapsed"]])
  calls <- max(1L, as.integer(ceiling(0.05 / max(first, 1e-4))))
  times <- vapply(seq_len(repeats), function(i) {
    set.seed(i)
    suppressWarnings(system.time(for (k in seq_len(calls)) f())[["elapsed"]]) / calls
  }, numeric(1))
  stats::median(times)
}
cat(sprintf("%-38s %6s %10s %10s %7s\n", "call", "n", "1 thread", "default", "ratio"))
for (n in sizes) {
  set.seed(n)
  z <- rnorm(n)
  d <- list(x = z + rnorm(n), y = z^2 + rnorm(n), z = z)
  for (name in names(calls)) {
    if (grepl("default", name) && n > 1000L) next
    one <- timed(function() calls[[name]](d, 1L))
    default <- timed(function() calls[[name]](d, tavik_threads()))
    cat(sprintf("%-38s %6d %10.4f %10.4f %7.2f\n", name, n, one, default, default / one))
  }
}
