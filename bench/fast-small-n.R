# The fast method below n = 1000: for each n, form of the test and number
# of columns of z, data sets under the null (x and y depend on z alone) and
# under a weak dependence, each tested with method = "exact" and "fast"
# from the same seed (so the replicates compare one to one). Prints the
# share of data sets where the fast method ran (its rank at most n/8), the
# median rank, the time of both, the largest relative difference of T, the
# largest difference of the p-values and the decisions at 0.05 that differ.
#
#   Rscript bench/fast-small-n.R [n=150,200,300,500] [d=1,2] [sets=40]
#     [replicates=99] [adjust=regression,none]
suppressPackageStartupMessages(library(tavik))
args <- list(n = "150,200,300,500", d = "1,2", sets = "40", replicates = "99", adjust = "regression,none")
for (a in commandArgs(TRUE)) {
  kv <- strsplit(a, "=", fixed = TRUE)[[1L]]
  args[[kv[1L]]] <- kv[2L]
}
numbers <- function(v) as.integer(strsplit(v, ",", fixed = TRUE)[[1L]])
info <- readLines("/proc/cpuinfo")
cpu <- sub("^model name\\s*:\\s*", "", grep("^model name", info, value = TRUE)[1L])
flags <- strsplit(sub("^flags\\s*:\\s*", "", grep("^flags", info, value = TRUE)[1L]), " ")[[1L]]
cat(sprintf("%s (%s); one thread; %s replicates\n", cpu, paste(intersect(c("avx2", "avx512f"), flags),
                                                                collapse = " "), args$replicates))
# A first call loads mgcv and rpart, which the timings should not hold.
invisible(suppressWarnings(cdcov_test(rnorm(50), rnorm(50), rnorm(50), replicates = 9)))
for (adjust in strsplit(args$adjust, ",", fixed = TRUE)[[1L]]) for (n in numbers(args$n)) for (d in numbers(args$d)) {
  rows <- lapply(seq_len(as.integer(args$sets)), function(s) {
    set.seed(1000 * n + 10 * d + s)
    z <- matrix(stats::rnorm(n * d), n, d)
    shared <- if (s %% 2 == 0) 0.3 * stats::rnorm(n) else 0
    x <- sin(1.5 * z[, 1]) + shared + 0.5 * stats::rnorm(n)
    y <- z[, 1]^2 / 2 + (if (d > 1) z[, 2] else 0) + shared + 0.5 * stats::rnorm(n)
    run <- function(method) {
      set.seed(s)
      seconds <- system.time(res <- suppressWarnings(cdcov_test(x, y, z, replicates = as.integer(args$replicates),
                                                                 method = method, adjust = adjust,
                                                                 threads = 1L)))[["elapsed"]]
      list(res = res, seconds = seconds)
    }
    exact <- run("exact")
    fast <- run("fast")
    used <- isTRUE(fast$res$fast$used)
    data.frame(used = used, rank = if (used) fast$res$fast$rank else NA_integer_, exact = exact$seconds,
               fast = fast$seconds,
               statistic = abs(fast$res$statistic / exact$res$statistic - 1),
               p = abs(fast$res$p.value - exact$res$p.value),
               decision = (fast$res$p.value <= 0.05) != (exact$res$p.value <= 0.05))
  })
  r <- do.call(rbind, rows)
  cat(sprintf(paste("%-10s n = %3d, %d columns: fast method ran in %3.0f%% (median rank %s), time %6.2f s exact,",
                    "%6.2f s fast; T within %.1e, p-values within %.3f, %d decisions differ\n"),
              adjust, n, d, 100 * mean(r$used), if (any(r$used)) format(stats::median(r$rank[r$used])) else "-",
              sum(r$exact), sum(r$fast), max(r$statistic[is.finite(r$statistic)], 0), max(r$p), sum(r$decision)))
}
