# Bandwidth of the Gaussian kernel on z, and the scaling that hands it to the
# native core, whose kernel has unit bandwidth:
#   K(i, j) = c * exp(-||u_i - u_j||^2 / 2),  u = z with column k divided by h_k,
#   c = (2 pi)^(-p/2) / prod(h),
# so that sum_j K(a, j) / n is the Gaussian kernel density estimate at z_a.

# The multivariate normal-reference rule, one bandwidth per column of z:
#   h_k = (4 / (p + 2))^(1 / (p + 4)) * n^(-rate / (p + 4)) * s_k,
# with rate 1 (the rule itself, for the correlation) or 2 (the rule times
# n^(-1 / (p + 4)), undersmoothed for the test).
reference_bandwidth <- function(z, call, rate) {
  n <- nrow(z)
  p <- ncol(z)
  constant <- vapply(seq_len(p), function(k) all(z[, k] == z[1L, k]), logical(1))
  if (any(constant)) {
    k <- which(constant)[1L]
    label <- if (!is.null(colnames(z)) && nzchar(colnames(z)[k])) {
      sprintf("column %d ('%s')", k, colnames(z)[k])
    } else {
      sprintf("column %d", k)
    }
    stop_input(sprintf(paste0(
      "%s of 'z' is constant, so its default bandwidth (proportional to its ",
      "standard deviation) would be 0; drop the column or give 'bandwidth'"),
      label), call)
  }
  s <- apply(z, 2L, stats::sd)
  (4 / (p + 2))^(1 / (p + 4)) * n^(-rate / (p + 4)) * s
}

# The bandwidth to use: the reference rule (at `rate`) for NULL, otherwise
# the user's value, recycled from a scalar to one per column of z.
resolve_bandwidth <- function(bandwidth, z, call, rate) {
  p <- ncol(z)
  if (is.null(bandwidth)) {
    h <- reference_bandwidth(z, call, rate)
  } else {
    if (!is.numeric(bandwidth) || !(length(bandwidth) %in% c(1L, p))) {
      stop_input(sprintf(paste0(
        "'bandwidth' must be NULL, a single number or one number per column ",
        "of 'z' (%d)"), p), call)
    }
    if (anyNA(bandwidth) || !all(is.finite(bandwidth) & bandwidth > 0)) {
      stop_input("'bandwidth' must be positive and finite", call)
    }
    h <- rep_len(as.double(bandwidth), p)
  }
  names(h) <- colnames(z)
  h
}

# The scaled z and the kernel constant for the native core. The test
# statistic carries the constant to the fourth power (and the core its row
# sums, up to n times it), so for the test these must stay inside double
# precision; for the correlation the constant cancels and need only be a
# positive number.
kernel_setup <- function(z, h, call, fourth_power) {
  n <- nrow(z)
  p <- ncol(z)
  log_constant <- -p / 2 * log(2 * pi) - sum(log(h))
  bounds <- log(c(.Machine$double.xmin, .Machine$double.xmax))
  usable <- if (fourth_power) {
    4 * log_constant > bounds[1L] && 4 * (log_constant + log(n)) < bounds[2L]
  } else {
    log_constant > bounds[1L] && log_constant < bounds[2L]
  }
  if (!usable) {
    stop_input(sprintf(paste0(
      "'bandwidth' gives the kernel constant (2*pi)^(-p/2) / prod(bandwidth) = ",
      "exp(%.1f), out of the range of double precision arithmetic; use %s ",
      "bandwidths"),
      log_constant, if (log_constant > 0) "larger" else "smaller"), call)
  }
  scaled <- z / rep(h, each = n)
  dimnames(scaled) <- NULL
  list(z = scaled, scale = prod(1 / (sqrt(2 * pi) * h)))
}
