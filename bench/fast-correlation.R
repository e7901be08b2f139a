# cdcor() with the fast method against the exact one, one column of z: the
# time at the cross-validated bandwidth and at narrower ones (higher ranks),
# to show where the fast method stops paying (the rank share in R/fast.R).
# Each fast run is forced (the rank limit lifted) so that its cost is seen.
#   Rscript bench/fast-correlation.R [n=2000,4000] [threads=2]
suppressPackageStartupMessages(library(tavik))
args <- list(n = "2000,4000", threads = "2")
for (a in commandArgs(TRUE)) {
  kv <- strsplit(a, "=", fixed = TRUE)[[1L]]
  args[[kv[1L]]] <- kv[2L]
}
ns <- asNamespace("tavik")
threads <- as.integer(args$threads)
cat(sprintf("%s, %d threads\n", sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"),
                                                                     value = TRUE)[1L]), threads))
# max_error over every local value; at_eff5 over those resting on 5 or more
# effective observations (below that a local value rests on weights near
# rounding, for the exact kernel as for the factorisation).
cat(sprintf("%6s %9s %6s %9s %9s %7s %10s %10s\n", "n", "bandwidth", "rank", "exact_s", "fast_s", "ratio",
            "max_error", "at_eff5"))
for (n in as.integer(strsplit(args$n, ",")[[1L]])) {
  set.seed(n)
  z <- rnorm(n)
  x <- z + rnorm(n)
  y <- sin(2 * z) + 0.1 * x^2 + rnorm(n)
  cv <- cdcor(x, y, z, threads = threads)$bandwidth
  for (h in c(cv, 0.05, 0.02)) {
    exact_time <- system.time(exact <- cdcor(x, y, z, bandwidth = h, threads = threads))[["elapsed"]]
    Z <- matrix(z / h)
    constant <- 1 / (sqrt(2 * pi) * h)
    fast_time <- system.time(fast <- ns$correlation_native_fast(matrix(x), matrix(y), Z, constant, threads, FALSE,
                                                                FALSE, 1, ns$fast_tolerance, n))[["elapsed"]]
    error <- abs(fast$local - exact$local)
    cat(sprintf("%6d %9.4f %6d %9.2f %9.2f %7.2f %10.2e %10.2e\n", n, h, as.integer(fast$rank), exact_time,
                fast_time, exact_time / fast_time, max(error), max(error[exact$effective_observations >= 5])))
  }
}
