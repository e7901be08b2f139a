# Conditional distance correlation on simulated data: X and Y both depend on
# Z, and Y also depends on X.
library(tavik)
set.seed(2026)
n <- 200
z <- matrix(rnorm(n), n)
x <- matrix(z + rnorm(n, sd = 0.5), n)
y <- matrix(x^2 + z + rnorm(n, sd = 0.5), n)
res <- tavik:::cdcor_native(x, y, z, kernel_scale = 1, num_threads = 2L,
                            x_is_distance = FALSE, y_is_distance = FALSE, exponent = 1)
cat("Conditional distance correlation of X and Y given Z\n")
cat(sprintf("  statistic: %.6f\n", res$stat))
cat("  local values:\n")
print(summary(res$cdc))
