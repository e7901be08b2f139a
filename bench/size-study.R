# Size of the distance covariance test of independence (cdcov_test without
# z): the rejection rate at the 5 and 10 percent levels over independent
# samples of X and Y. Not part of the test suite (it takes minutes).
#   R_LIBS=<library with tavik> Rscript bench/size-study.R [repetitions] [replicates]
suppressPackageStartupMessages(library(tavik))
args <- commandArgs(TRUE)
repetitions <- if (length(args) >= 1) as.integer(args[1]) else 200L
replicates <- if (length(args) >= 2) as.integer(args[2]) else 199L
settings <- list(
  "normal, n = 50"           = list(n = 50, x = function(n) rnorm(n), y = function(n) rnorm(n)),
  "normal, n = 100"          = list(n = 100, x = function(n) rnorm(n), y = function(n) rnorm(n)),
  "2-dim x, exponential y, n = 100" = list(n = 100, x = function(n) matrix(rnorm(2 * n), n),
                                           y = function(n) rexp(n)),
  "t(3) x and y, n = 75"     = list(n = 75, x = function(n) rt(n, 3), y = function(n) rt(n, 3))
)
set.seed(20261216)
cat(sprintf("%d repetitions, %d replicates each\n", repetitions, replicates))
for (name in names(settings)) {
  s <- settings[[name]]
  p <- vapply(seq_len(repetitions), function(r) {
    cdcov_test(s$x(s$n), s$y(s$n), replicates = replicates, threads = 1)$p.value
  }, numeric(1))
  rate5 <- mean(p <= 0.05)
  cat(sprintf("%-34s rejection at 5%%: %.3f (+/- %.3f), at 10%%: %.3f\n", name, rate5,
              2 * sqrt(0.05 * 0.95 / repetitions), mean(p <= 0.10)))
}
