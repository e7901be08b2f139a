# The kernel neighbourhoods of the observations: how many effective
# observations each rests on, and the warning when those that carry the
# test's statistic are too few for the local bootstrap. Used by cdcor() and
# the kernel test alike.

# Fewer effective observations than this in the neighbourhoods that carry
# the statistic make the bootstrap's draws of X repeat one another, which
# understates the spread of X given z: the test warns (DESIGN.md, "Bandwidth
# of the test", has the study).
few_effective_observations <- 5

# Kish's effective number of observations of each kernel neighbourhood:
# (sum_j K(z_a, z_j))^2 / sum_j K(z_a, z_j)^2, the observation itself
# included; n for an infinite bandwidth in every column. With attribute
# "weight", the share of the test statistic's weight that falls on each
# neighbourhood (the statistic weights local value a by the fourth power of
# the kernel density at z_a). Both from the native library, which owns the
# kernel and the statistic's weights (src/core/neighbourhoods.h).
effective_observations <- function(z, h, threads = tavik_threads()) {
  n <- nrow(z)
  used <- which(is.finite(h))
  if (!length(used)) {
    return(structure(rep(as.double(n), n), weight = rep(1 / n, n)))
  }
  u <- sweep(z[, used, drop = FALSE], 2L, h[used], "/")
  found <- neighbourhoods_native(u, threads)
  structure(found$row_sums^2 / found$squared_sums, weight = found$weight_shares)
}

# The effective observations of each neighbourhood (for the result), after a
# warning when those that carry the statistic are too few for the local
# bootstrap.
check_neighbourhoods <- function(z, h, call, threads = tavik_threads()) {
  effective <- effective_observations(z, h, threads)
  carried <- sum(attr(effective, "weight") * effective)
  if (carried < few_effective_observations) {
    warning(warningCondition(sprintf(paste0(
      "the kernel neighbourhoods that carry the statistic hold about %.1f effective ",
      "observations (fewer than %d): the local bootstrap then repeats the same few values ",
      "of 'x' and understates its spread given 'z', so the p-value may be too small; ",
      "use fewer columns of 'z', more observations or larger bandwidths"),
      carried, few_effective_observations),
      class = "tavik_few_neighbours_warning", call = call))
  }
  attr(effective, "weight") <- NULL
  effective
}
