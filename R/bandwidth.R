# Bandwidth of the Gaussian kernel on z, and the scaling that hands it to the
# native core, whose kernel has unit bandwidth:
#   K(i, j) = c * exp(-||u_i - u_j||^2 / 2),  u = z with column k divided by h_k,
#   c = (2 pi)^(-p/2) / prod(h),
# so that sum_j K(a, j) / n is the Gaussian kernel density estimate at z_a.

# The factor of the multivariate normal-reference rule for n observations of
# p columns, (4 / (p + 2))^(1 / (p + 4)) * n^(-rate / (p + 4)): the rule's
# bandwidth of a column of unit spread.
reference_factor <- function(n, p, rate = 1) (4 / (p + 2))^(1 / (p + 4)) * n^(-rate / (p + 4))

# The multivariate normal-reference rule, one bandwidth per column of z:
#   h_k = reference_factor(n, p, rate) * s_k,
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
      "%s of 'z' is constant, so its bandwidth under the rule (proportional to its ",
      "standard deviation) would be 0; drop the column or give 'bandwidth'"),
      label), call)
  }
  # Columns far from unit scale are divided by a power of two first, so that
  # their squares neither overflow nor vanish; that changes no bit otherwise.
  s <- apply(z, 2L, function(v) {
    k <- rescaling_power(log2(max(abs(v))))
    stats::sd(divide_by_pow2(v, k)) * 2^k
  })
  reference_factor(n, p, rate) * s
}

# What each purpose takes by default: the correlation the normal-reference
# rule, the kernel test the cross-validated bandwidths; and the rule's rate
# (the test's undersmoothed by a further n^(-1/(p+4))).
default_bandwidth <- function(purpose) switch(purpose, correlation = "rule", test = "cv")
bandwidth_rate <- function(purpose) switch(purpose, correlation = 1, test = 2)

# The kernel test's default bandwidths for x given the columns z, as
# cdcov_test() chooses them (cdcov_citest() remembers them across a PC run).
default_test_bandwidth <- function(z, xs, threads, call) {
  resolve_bandwidth(default_bandwidth("test"), z, call, rate = bandwidth_rate("test"), xs = xs,
                    default = default_bandwidth("test"), threads = threads)
}

# The bandwidth to use, one per column of z:
#   NULL     the default of the purpose: the cross-validated bandwidths
#            (bandwidth_cv.R) for the test, the reference rule for the
#            correlation;
#   "cv"     the cross-validated bandwidths, chosen from x (the sample `xs`);
#   "rule"   the reference rule (at `rate`);
#   numbers  the user's, recycled from a scalar to one per column of z; Inf
#            leaves a column out of the kernel.
resolve_bandwidth <- function(bandwidth, z, call, rate, xs = NULL, threads = 1L,
                              default = c("rule", "cv"), memory = list(replicates = 0L, batch = FALSE)) {
  p <- ncol(z)
  # Without z there is nothing to choose (a bandwidth given without z is
  # refused before, by no_conditioning()).
  if (p == 0L) return(numeric(0))
  if (is.null(bandwidth)) bandwidth <- match.arg(default)
  if (is.character(bandwidth)) {
    if (length(bandwidth) != 1L || !(bandwidth %in% c("cv", "rule"))) {
      stop_input(sprintf(paste0(
        "'bandwidth' must be NULL, \"cv\", \"rule\", a single number or one number ",
        "per column of 'z' (%d)"), p), call)
    }
    h <- if (bandwidth == "rule") {
      reference_bandwidth(z, call, rate)
    } else {
      # The search holds one n-by-n matrix for each sample of X (the kernel
      # of its distances, distance_kernel()), besides what the computation
      # that follows needs: a request too large for either is refused
      # before the search.
      what <- if (match.arg(default) == "cv") "cdcov_test" else "cdcor"
      samples <- if (is.null(xs$data)) length(xs) else 1
      searched <- with_memory_check(cv_bandwidth(xs, z, threads), what, nrow(z), memory$replicates,
                                    call, threads, memory$batch, at_least = 8 * samples * nrow(z)^2)
      as.vector(searched) * cv_undersmoothing
    }
  } else {
    if (!is.numeric(bandwidth) || !(length(bandwidth) %in% c(1L, p))) {
      stop_input(sprintf(paste0(
        "'bandwidth' must be NULL, \"cv\", \"rule\", a single number or one number ",
        "per column of 'z' (%d)"), p), call)
    }
    if (anyNA(bandwidth) || !all(bandwidth > 0)) {
      stop_input("'bandwidth' must be positive (Inf leaves a column of 'z' out of the kernel)", call)
    }
    h <- rep_len(as.double(bandwidth_by_name(bandwidth, colnames(z), call)), p)
  }
  names(h) <- colnames(z)
  h
}

# How the bandwidths were chosen, in words for print(); NULL without z.
bandwidth_choice <- function(bandwidth, purpose) {
  if (is.null(bandwidth)) bandwidth <- default_bandwidth(purpose)
  if (is.numeric(bandwidth)) return("given")
  switch(bandwidth, cv = "cross-validated for x given z", rule = "normal-reference rule")
}

# A named `bandwidth` in the order of the columns of z, which its names must
# name, each once; an unnamed one as it is (by position, or one for all).
# `arg` and `of` name the bandwidth and the data in the errors.
bandwidth_by_name <- function(bandwidth, columns, call, arg = "'bandwidth'", of = "'z'") {
  given <- names(bandwidth)
  if (is.null(given) || !any(nzchar(given))) return(bandwidth)
  # Names exactly those of the columns, in their order, are a bandwidth
  # this package returned for the same z: taken by position, so that names
  # that repeat or are partly empty make the round trip too.
  if (identical(given, columns)) return(bandwidth)
  quoted <- function(v) paste0("'", v, "'", collapse = ", ")
  if (!all(nzchar(given))) {
    stop_input(sprintf(paste0("%s has names for some values but not for all; name every value by ",
                              "its column of %s, or none"), arg, of), call)
  }
  if (is.null(columns) || !all(nzchar(columns))) {
    stop_input(sprintf(paste0(
      "%s is named (%s), but the columns of %s have no names to match; give the ",
      "bandwidths without names, in the order of the columns"), arg, quoted(given), of), call)
  }
  unknown <- setdiff(given, columns)
  if (length(unknown) > 0L) {
    stop_input(sprintf("%s names %s, which %s of %s (its columns are %s)", arg, quoted(unknown),
                       if (length(unknown) > 1L) "are not columns" else "is not a column", of,
                       quoted(columns)), call)
  }
  if (anyDuplicated(given)) {
    stop_input(sprintf("%s names %s more than once", arg, quoted(unique(given[duplicated(given)]))), call)
  }
  if (length(given) < length(columns)) {
    stop_input(sprintf(paste0(
      "%s names %s but not %s; name every column of %s, or give a single number ",
      "without a name for all of them"), arg, quoted(given), quoted(setdiff(columns, given)), of), call)
  }
  bandwidth[columns]
}

# The scaled z and the kernel scale for the native core: the kernel
# constant (2 pi)^(-p/2) / prod(h), which cancels in the correlation and
# enters the test statistic to its fourth power. A constant far from 1 / n
# is replaced by a power of two (units.R), and
# `log2_statistic_factor` says by how much the test statistic must then be
# multiplied back.
kernel_setup <- function(z, h, call) {
  n <- nrow(z)
  # A column with an infinite bandwidth gives every pair the same factor: it
  # is left out of the kernel and of its constant.
  used <- is.finite(h)
  z <- z[, used, drop = FALSE]
  h <- h[used]
  p <- ncol(z)
  scaled <- z / rep(h, each = n)
  dimnames(scaled) <- NULL
  if (!all(is.finite(scaled))) {
    stop_input(paste0(
      "'bandwidth' is too small for the values of 'z': z / bandwidth is beyond ",
      "double precision; use larger bandwidths or rescale 'z'"), call)
  }
  constant <- prod(1 / (sqrt(2 * pi) * h))
  log2_constant <- -p / 2 * log2(2 * pi) - sum(log2(h))
  if (is.finite(log2(constant))) log2_constant <- log2(constant)
  used <- native_kernel_scale(constant, log2_constant, n)
  list(z = scaled, scale = used$scale, log2_statistic_factor = used$log2_statistic_factor)
}
