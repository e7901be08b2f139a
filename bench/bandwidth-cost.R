# The cost of the bandwidth searches against the test that uses them, with
# one column of z acting on x and y and the others noise:
#  - the kernel test (adjust = "none"): its cross-validated search, timed
#    alone, against the 299-replicate test at the bandwidths it chose;
#  - the default test (adjust = "regression"): the time its searches (the
#    regressions' and the scales' bandwidths) take inside one 299-replicate
#    call, against the whole call.
# Evaluations count every computation of a criterion. Prints one line per
# case, with the processor; the package's default threads.
#
#   Rscript bench/bandwidth-cost.R [n=300,1000] [d=1,5,8,12,20] [replicates=299]
suppressPackageStartupMessages(library(tavik))
args <- list(n = "300,1000", d = "1,5,8,12,20", replicates = "299")
for (a in commandArgs(TRUE)) {
  kv <- strsplit(a, "=", fixed = TRUE)[[1L]]
  args[[kv[1L]]] <- kv[2L]
}
split <- function(v) as.integer(strsplit(v, ",", fixed = TRUE)[[1L]])
replicates <- as.integer(args$replicates)
ns <- asNamespace("tavik")
threads <- tavik_threads()
info <- readLines("/proc/cpuinfo")
cpu <- sub("^model name\\s*:\\s*", "", grep("^model name", info, value = TRUE)[1L])
flags <- strsplit(sub("^flags\\s*:\\s*", "", grep("^flags", info, value = TRUE)[1L]), " ")[[1L]]
cat(sprintf("%s (%s); %d threads\n", cpu, paste(intersect(c("avx2", "avx512f"), flags), collapse = " "), threads))

# Every search goes through search_bandwidths(); its time and evaluations
# are added up while `searches` is on.
searches <- new.env()
searches$seconds <- 0
searches$evaluations <- 0L
search <- get("search_bandwidths", ns)
unlockBinding("search_bandwidths", ns)
assign("search_bandwidths", function(z, criterion) {
  start <- proc.time()[["elapsed"]]
  h <- search(z, criterion)
  searches$seconds <- searches$seconds + proc.time()[["elapsed"]] - start
  searches$evaluations <- searches$evaluations + attr(h, "evaluations")
  h
}, ns)
measured <- function(expr) {
  searches$seconds <- 0
  searches$evaluations <- 0L
  seconds <- system.time(value <- expr)[["elapsed"]]
  list(value = value, seconds = seconds, search = searches$seconds, evaluations = searches$evaluations)
}

for (n in split(args$n)) {
  for (d in split(args$d)) {
    set.seed(n + d)
    z <- matrix(stats::rnorm(n * d), n, d)
    x <- sin(1.5 * z[, 1]) + 0.5 * stats::rnorm(n)
    y <- z[, 1] + 0.5 * z[, 1]^2 + 0.5 * stats::rnorm(n)
    xs <- list(data = matrix(x), is_distance = FALSE)
    chosen <- measured(ns$cv_bandwidth(xs, z, threads))
    kernel <- measured(suppressWarnings(cdcov_test(x, y, z, adjust = "none", replicates = replicates,
                                                   bandwidth = chosen$value * 0.6)))
    cat(sprintf("n = %4d, %2d columns, kernel test:  search %6.2f s (%3d evaluations), test %7.2f s: %3.0f%%\n",
                n, d, chosen$seconds, chosen$evaluations, kernel$seconds, 100 * chosen$seconds / kernel$seconds))
    default <- measured(suppressWarnings(cdcov_test(x, y, z, replicates = replicates)))
    cat(sprintf("n = %4d, %2d columns, default test: searches %6.2f s (%3d evaluations), test %7.2f s: %3.0f%%\n",
                n, d, default$search, default$evaluations, default$seconds, 100 * default$search / default$seconds))
  }
}
