# Reference values of the squared distance correlation printed by the
# package (R/describe.R): dCor^2 for normal data with a linear correlation
# rho at n = 3000, and its level under independence at small n.
#   Rscript bench/effect-size.R
suppressPackageStartupMessages(library(tavik))
set.seed(1)
n <- 3000
for (rho in c(0.1, 0.2, 0.3, 0.5, 0.7, 0.9)) {
  v <- replicate(5, {
    x <- rnorm(n)
    y <- rho * x + sqrt(1 - rho^2) * rnorm(n)
    cdcor(x, y)$statistic
  })
  cat(sprintf("rho = %.1f: dCor^2 %.4f (rho^2 %.4f)\n", rho, mean(v), rho^2))
}
for (m in c(50, 100, 200, 500)) {
  v <- replicate(50, cdcor(rnorm(m), rnorm(m))$statistic)
  cat(sprintf("independent, n = %d: mean dCor^2 %.4f, n times it %.2f\n", m, mean(v), m * mean(v)))
}
