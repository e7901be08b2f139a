# The bandwidth searches (the kernel test's and the regressions') on fixtures of 1 to 20
# columns of z (one or two acting, or two nearly equal), n = 100 and 300:
# criterion computations, seconds, bandwidths and the criterion at the optimum,
# saved to the file named on the command line, for the library in R_LIBS.
# Given two such files (from two builds) and no third, prints their comparison:
# the computations and seconds of both, and how far the second's criterion
# falls below the first's, in standard errors of the criterion (over the
# left-out observations).
#   R_LIBS=/tmp/lib Rscript bench/search-passes.R /tmp/before.rds
#   R_LIBS=/tmp/lib Rscript bench/search-passes.R /tmp/before.rds /tmp/after.rds compare
args <- commandArgs(TRUE)
options(width = 250)
if (length(args) == 3L) {
  a <- readRDS(args[1L])
  b <- readRDS(args[2L])
  pair <- function(u, v, digits) paste(formatC(u, format = "f", digits = digits), "->", formatC(v, format = "f", digits = digits))
  # The criteria are maximised (the regressions' are negative squared errors).
  loss <- function(search) (a[[paste0(search, "_criterion")]] - b[[paste0(search, "_criterion")]]) / b[[paste0(search, "_se")]]
  wide_same <- function(search) mapply(function(u, v) identical(is.infinite(u), is.infinite(v)), a[[paste0(search, "_h")]], b[[paste0(search, "_h")]])
  out <- data.frame(n = a$n, d = a$d, model = a$model,
                    kernel_computations = pair(a$kernel_evals, b$kernel_evals, 0),
                    kernel_seconds = pair(a$kernel_s, b$kernel_s, 3),
                    kernel_loss_se = sprintf("%.3f", loss("kernel")), kernel_same_wide = wide_same("kernel"),
                    regression_computations = pair(a$reg_evals, b$reg_evals, 0),
                    regression_seconds = pair(a$reg_s, b$reg_s, 3),
                    regression_loss_se = sprintf("%.3f", loss("reg")), regression_same_wide = wide_same("reg"))
  print(out, row.names = FALSE, right = FALSE)
  cat(sprintf("total seconds: kernel %.2f -> %.2f, regression %.2f -> %.2f\n", sum(a$kernel_s), sum(b$kernel_s),
              sum(a$reg_s), sum(b$reg_s)))
  quit(save = "no")
}
suppressPackageStartupMessages(library(tavik))
ns <- asNamespace("tavik")
# Every computation of a criterion goes through one of these two native calls.
counted <- new.env()
counted$calls <- 0L
for (name in c("bandwidth_cv_native", "local_linear_cv_native")) local({
  native <- get(name, ns)
  unlockBinding(name, ns)
  assign(name, function(...) {
    counted$calls <- counted$calls + 1L
    native(...)
  }, ns)
})
searched <- function(expr) {
  counted$calls <- 0L
  seconds <- system.time(h <- expr)[["elapsed"]]
  list(h = as.vector(h), criterion = attr(h, "criterion"), se = attr(h, "standard_error"), calls = counted$calls,
       seconds = seconds)
}
info <- readLines("/proc/cpuinfo")
cpu <- sub("^model name\\s*:\\s*", "", grep("^model name", info, value = TRUE)[1L])
flags <- strsplit(sub("^flags\\s*:\\s*", "", grep("^flags", info, value = TRUE)[1L]), " ")[[1L]]
cat(sprintf("%s (%s); 2 threads\n", cpu, paste(intersect(c("avx2", "avx512f"), flags), collapse = " ")))
out <- list()
for (n in c(100L, 300L)) for (d in c(1L, 2L, 3L, 5L, 8L, 12L, 20L)) for (model in c("one", "two", "corr")) {
  set.seed(n * 100 + d * 7 + match(model, c("one", "two", "corr")))
  z <- matrix(stats::rnorm(n * d), n, d)
  if (model == "corr" && d > 1) z[, 2] <- z[, 1] + 0.1 * rnorm(n)
  x <- sin(1.5 * z[, 1]) + (if (model == "two" && d > 1) z[, 2]^2 else 0) + 0.5 * stats::rnorm(n)
  xs <- list(data = matrix(x), is_distance = FALSE)
  k <- searched(ns$cv_bandwidth(xs, z, 2L))
  u <- ns$normal_scores(z)
  resp <- matrix(ns$additive_residuals(matrix(x), u))
  g <- searched(ns$regression_bandwidth(resp, u, 2L))
  out[[length(out) + 1L]] <- data.frame(n = n, d = d, model = model, kernel_evals = k$calls, kernel_s = k$seconds,
    kernel_h = I(list(k$h)), kernel_criterion = k$criterion, kernel_se = if (is.null(k$se)) NA else k$se,
    reg_evals = g$calls, reg_s = g$seconds, reg_h = I(list(g$h)), reg_criterion = g$criterion,
    reg_se = if (is.null(g$se)) NA else g$se)
}
res <- do.call(rbind, out)
saveRDS(res, args[1L])
print(res[, c("n", "d", "model", "kernel_evals", "kernel_s", "reg_evals", "reg_s")])
