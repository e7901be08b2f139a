# What the fast correlation's bound costs: cdcor() at n = 2000 (one column
# of z, the default method, two threads) with normal and t(2) z, timed in
# loops, with the local values computed exactly because the bound could
# not be met, and the largest distance from the exact method's values.
# Usage: Rscript bench/fast-correlation-bound.R [library of the build to time]
# (bench/README.md: on two cores, one of them kept busy by another process).
args <- commandArgs(TRUE)
if (length(args)) .libPaths(c(args[[1L]], .libPaths()))
suppressPackageStartupMessages(library(tavik))
cat(sprintf("tavik %s from %s; processor:%s\n", packageVersion("tavik"), find.package("tavik"),
            system("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2", intern = TRUE)))
for (kind in c("normal", "t(2)")) {
  set.seed(1)
  n <- 2000
  z <- if (kind == "normal") rnorm(n) else rt(n, 2)
  x <- z + rnorm(n)
  y <- sin(z) + rnorm(n)
  times <- numeric(5)
  for (i in seq_along(times)) times[i] <- system.time(res <- cdcor(x, y, z, threads = 2))[["elapsed"]]
  exact <- cdcor(x, y, z, threads = 2, method = "exact")
  cat(sprintf("%-6s n = %d: median %.3f s (min %.3f, max %.3f), rank %d, computed exactly %s, largest error %.3g, statistic %.6g (exact %.6g)\n",
              kind, n, stats::median(times), min(times), max(times), res$fast$rank,
              if (is.null(res$fast$exact)) "-" else res$fast$exact, max(abs(res$local - exact$local)),
              res$statistic, exact$statistic))
}
