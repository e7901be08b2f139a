# How far a low-rank kernel would carry a fast statistic: the test's kernel
# weights K (at the cross-validated bandwidths) replaced by a pivoted
# Cholesky factorisation U U^T, stopped when the trace left is below `tol` of
# K's, and the statistic and one replicate computed with K and with U U^T by
# the same dense formulas (in R, O(n^3): a measure of the error, not of the
# speed). With U of rank r, each weighted sum over pairs becomes products of
# n-by-n by n-by-r matrices, so a replicate would cost about 6 n^2 r
# operations against the exact 4 n^3.
#   Rscript bench/lowrank-feasibility.R [n=1000,2000] [d=1]
suppressPackageStartupMessages(library(tavik))
args <- list(n = "1000,2000", d = "1")
for (a in commandArgs(TRUE)) {
  kv <- strsplit(a, "=", fixed = TRUE)[[1L]]
  args[[kv[1L]]] <- kv[2L]
}
split <- function(v) as.integer(strsplit(v, ",", fixed = TRUE)[[1L]])
kernel_column <- function(u, p, constant) constant * exp(-0.5 * colSums((t(u) - u[p, ])^2))
pivoted_cholesky <- function(u, constant, tol) {
  n <- nrow(u)
  diagonal <- rep(constant, n)
  total <- sum(diagonal)
  columns <- list()
  U <- matrix(0, n, 0)
  while (sum(diagonal) > tol * total && ncol(U) < n) {
    p <- which.max(diagonal)
    column <- kernel_column(u, p, constant)
    if (ncol(U)) column <- column - drop(U %*% U[p, ])
    column <- column / sqrt(diagonal[p])
    U <- cbind(U, column)
    diagonal <- pmax(diagonal - column^2, 0)
  }
  U
}
statistic_of <- function(dx, dy, K) {
  n <- nrow(dx)
  d <- rowSums(K)
  M <- K %*% dy
  A <- K %*% dx
  P <- rowSums((K %*% (dx * dy)) * K) / d^2 - 2 * rowSums(K * A * M) / d^3 + rowSums(A * K) * rowSums(M * K) / d^4
  mean(12 * (d / n)^4 * P)
}
cat(sprintf("%s\n", sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L])))
for (n in split(args$n)) for (d in split(args$d)) {
  set.seed(n + d)
  z <- matrix(rnorm(n * d), n, d)
  x <- z[, 1] + rnorm(n)
  y <- z[, 1]^2 + rnorm(n)
  h <- cdcov_test(x, y, z, replicates = 0, adjust = "none")$bandwidth
  used <- is.finite(h)
  u <- sweep(z[, used, drop = FALSE], 2L, h[used], "/")
  constant <- prod(1 / (sqrt(2 * pi) * h[used]))
  dx <- as.matrix(dist(x))
  dy <- as.matrix(dist(y))
  K <- constant * exp(-0.5 * as.matrix(dist(u))^2)
  set.seed(1)
  idx <- sample.int(n, n, TRUE)
  exact <- c(statistic_of(dx, dy, K), statistic_of(dx[idx, idx], dy, K))
  for (tol in c(1e-4, 1e-6, 1e-8)) {
    U <- pivoted_cholesky(u, constant, tol)
    low <- tcrossprod(U)
    approx <- c(statistic_of(dx, dy, low), statistic_of(dx[idx, idx], dy, low))
    cat(sprintf("n = %d, %d columns (%d used, bandwidths %s): tol %.0e, rank %4d, relative error of T %.1e, of a replicate %.1e, operations of a replicate %.0fx fewer\n",
                n, d, sum(used), paste(sprintf("%.3f", h[used]), collapse = ","), tol, ncol(U),
                abs(approx[1] / exact[1] - 1), abs(approx[2] / exact[2] - 1), 4 * n / (6 * ncol(U))))
  }
}
