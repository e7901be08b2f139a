# The fast method against the exact one (the kernel test, one column of z at
# the cross-validated bandwidth): time of the statistic alone and of B
# replicates, the rank, and the largest relative error of T and of the
# replicates. Same seed, so the replicates compare one to one.
#   Rscript bench/fast-method.R [n=1000,2000,3000] [B=9] [threads=2]
suppressPackageStartupMessages(library(tavik))
args <- list(n = "1000,2000,3000", B = "9", threads = "2")
for (a in commandArgs(TRUE)) {
  kv <- strsplit(a, "=", fixed = TRUE)[[1L]]
  args[[kv[1L]]] <- kv[2L]
}
ns <- asNamespace("tavik")
B <- as.integer(args$B)
threads <- as.integer(args$threads)
cat(sprintf("%s, %d threads\n", sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"),
                                                                     value = TRUE)[1L]), threads))
for (n in as.integer(strsplit(args$n, ",")[[1L]])) {
  set.seed(n)
  z <- rnorm(n)
  x <- z + rnorm(n)
  y <- z^2 + rnorm(n)
  h <- cdcov_test(x, y, z, replicates = 0, adjust = "none")$bandwidth
  X <- matrix(x)
  Y <- matrix(y)
  Z <- matrix(z / h)
  constant <- 1 / (sqrt(2 * pi) * h)
  run <- function(fast, replicates) {
    set.seed(5)
    time <- system.time(res <- if (fast) {
      ns$test_native_fast(X, Y, Z, constant, replicates, threads, FALSE, FALSE, 1, ns$fast_tolerance, n)
    } else {
      ns$test_native(X, Y, Z, constant, replicates, threads, FALSE, FALSE, 1)
    })[["elapsed"]]
    list(res = res, time = time)
  }
  e0 <- run(FALSE, 0L)
  eb <- run(FALSE, B)
  f0 <- run(TRUE, 0L)
  fb <- run(TRUE, B)
  cat(sprintf(paste0("n = %d (h = %.3f): statistic %.2f s exact, %.2f s fast; a replicate %.3f s exact, %.3f s fast ",
                     "(%.1fx); rank %d; relative error of T %.1e, of the replicates at most %.1e\n"),
              n, h, e0$time, f0$time, (eb$time - e0$time) / B, (fb$time - f0$time) / B,
              (eb$time - e0$time) / (fb$time - f0$time), fb$res$rank, abs(fb$res$statistic / eb$res$statistic - 1),
              max(abs(fb$res$bootstrap / eb$res$bootstrap - 1))))
}
