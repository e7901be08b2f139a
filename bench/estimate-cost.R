# The cost of the test's effect size (its `estimate`, the conditional
# distance correlation at the test's bandwidths) against one bootstrap
# replicate, at n = 500 and n = 1000, one column of z, on this machine's
# threads. One replicate's cost is the difference of a test with 20
# replicates and one with 0, divided by 200 (both pay for the statistic).
# Run: R_LIBS=<library with tavik> Rscript bench/estimate-cost.R
library(tavik)
# The median of three timings of f().
elapsed <- function(f) {
  stats::median(vapply(1:3, function(i) system.time(f())[["elapsed"]], double(1)))
}
for (n in c(500L, 1000L)) {
  set.seed(1)
  z <- rnorm(n)
  x <- z + rnorm(n)
  y <- z^2 + rnorm(n)
  h <- cdcov_test(x, y, z, replicates = 0)$bandwidth
  corr <- elapsed(function() cdcor(x, y, z, bandwidth = h))
  t0 <- elapsed(function() cdcov_test(x, y, z, replicates = 0, bandwidth = h))
  t200 <- elapsed(function() cdcov_test(x, y, z, replicates = 200, bandwidth = h))
  one <- (t200 - t0) / 200
  cat(sprintf("n = %4d: correlation %.3f s, one replicate %.3f s, ratio %.2f\n",
              n, corr, one, corr / one))
}
