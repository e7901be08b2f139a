# The time of the test's default bandwidth choice against the time of the
# test itself (299 replicates), for n = 500 and 2000 and 1, 3 and 5 columns
# of z, on the package's default threads. Prints one line per case.
#
#   Rscript bench/bandwidth-cost.R [n=500,2000] [d=1,3,5] [replicates=299]
suppressPackageStartupMessages(library(tavik))
args <- list(n = "500,2000", d = "1,3,5", replicates = "299")
for (a in commandArgs(TRUE)) {
  kv <- strsplit(a, "=", fixed = TRUE)[[1L]]
  args[[kv[1L]]] <- kv[2L]
}
split <- function(v) as.integer(strsplit(v, ",", fixed = TRUE)[[1L]])
threads <- tavik_threads()
cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
cat(sprintf("%s; %d threads\n", sub("^model name\\s*:\\s*", "", cpu), threads))
for (n in split(args$n)) {
  for (d in split(args$d)) {
    set.seed(n + d)
    z <- matrix(stats::rnorm(n * d), n, d)
    x <- sin(1.5 * z[, 1]) + 0.5 * stats::rnorm(n)
    y <- z[, 1] + 0.5 * z[, 1]^2 + 0.5 * stats::rnorm(n)
    xs <- list(data = matrix(x), is_distance = FALSE)
    choice <- system.time(h <- tavik:::cv_bandwidth(xs, z, threads))[["elapsed"]]
    test <- system.time(suppressWarnings(
      cdcov_test(x, y, z, replicates = as.integer(args$replicates), bandwidth = h * 0.6)
    ))[["elapsed"]]
    cat(sprintf("n = %4d, %d columns: bandwidth choice %6.2f s (%d evaluations), test %7.2f s: %4.1f%%\n",
                n, d, choice, attr(h, "evaluations"), test, 100 * choice / test))
  }
}
