# The bandwidth searches (the kernel test's and the regressions') on fixtures of 1 to 20
# columns of z (one or two acting, or two nearly equal), n = 100 and 300:
# evaluations, seconds and bandwidths, saved to the file named on the
# command line, for the library in R_LIBS. Two such files, from two builds,
# compare the searches of both (bench/results/search-passes.txt).
#   R_LIBS=/tmp/lib Rscript bench/search-passes.R /tmp/after.rds
suppressPackageStartupMessages(library(tavik))
ns <- asNamespace("tavik")
out <- list()
for (n in c(100L, 300L)) for (d in c(1L, 2L, 3L, 5L, 8L, 12L, 20L)) for (model in c("one", "two", "corr")) {
  set.seed(n * 100 + d * 7 + match(model, c("one", "two", "corr")))
  z <- matrix(stats::rnorm(n * d), n, d)
  if (model == "corr" && d > 1) z[, 2] <- z[, 1] + 0.1 * rnorm(n)
  x <- sin(1.5 * z[, 1]) + (if (model == "two" && d > 1) z[, 2]^2 else 0) + 0.5 * stats::rnorm(n)
  xs <- list(data = matrix(x), is_distance = FALSE)
  t1 <- system.time(h <- ns$cv_bandwidth(xs, z, 2L))[["elapsed"]]
  u <- ns$normal_scores(z)
  resp <- matrix(ns$additive_residuals(matrix(x), u))
  t2 <- system.time(g <- ns$regression_bandwidth(resp, u, 2L))[["elapsed"]]
  out[[length(out) + 1L]] <- data.frame(n = n, d = d, model = model, kernel_evals = attr(h, "evaluations"), kernel_s = t1,
    kernel_h = paste(signif(h, 6), collapse = " "), reg_evals = attr(g, "evaluations"), reg_s = t2,
    reg_h = paste(signif(g, 6), collapse = " "))
}
res <- do.call(rbind, out)
saveRDS(res, commandArgs(TRUE)[1])
print(res[, c("n", "d", "model", "kernel_evals", "kernel_s", "reg_evals", "reg_s")])
