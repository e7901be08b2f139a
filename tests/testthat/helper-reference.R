# A slow, literal transcription of the package's arithmetic, for small n.
#
# Every sum is written as an explicit loop in the package's order: R's sum()
# accumulates in long double and R's `^` squares with x * x, so neither may
# stand in for the native code's double sums and C's pow(). The package must
# agree with this reference bit for bit (compared with identical()).

# C's pow(), compiled once per test run.
ref_pow <- local({
  fn <- NULL
  function(x, y) {
    if (is.null(fn)) {
      env <- new.env()
      Rcpp::cppFunction("double c_pow(double x, double y) { return std::pow(x, y); }",
                        env = env, includes = "#include <cmath>")
      fn <<- env$c_pow
    }
    fn(x, y)
  }
})

ref_distance <- function(m, is_distance, exponent) {
  n <- nrow(m)
  p <- ncol(m)
  d <- matrix(0, n, n)
  if (n < 2) return(d)
  if (is_distance) {
    for (c in 1:(n - 1)) for (r in (c + 1):n) {
      d[c, r] <- m[r, c]
      d[r, c] <- m[r, c]
    }
    return(d)
  }
  for (i in 1:(n - 1)) for (j in (i + 1):n) {
    s <- 0
    for (k in seq_len(p)) {
      diff <- m[j, k] - m[i, k]
      s <- s + diff * diff
    }
    h <- sqrt(s)
    if (is.na(exponent) || exponent != 1) h <- ref_pow(h, exponent)
    d[i, j] <- h
    d[j, i] <- h
  }
  d
}

ref_kernel <- function(z, kernel_scale) {
  n <- nrow(z)
  p <- ncol(z)
  k <- matrix(0, n, n)
  for (i in seq_len(n)) {
    k[i, i] <- kernel_scale
    if (i < n) for (j in (i + 1):n) {
      s <- 0
      for (l in seq_len(p)) {
        diff <- z[j, l] - z[i, l]
        s <- s + diff * diff
      }
      k[i, j] <- exp(s * (-0.5)) * kernel_scale
      k[j, i] <- k[i, j]
    }
  }
  k
}

ref_row_sums <- function(k) {
  n <- nrow(k)
  d <- numeric(n)
  for (i in seq_len(n)) {
    s <- 0
    for (j in seq_len(n)) s <- s + k[i, j]
    d[i] <- s
  }
  d
}

# Two interleaved partial sums of term(k) over k in idx (1-based positions):
# even 0-based positions in one, odd in the other, each ascending from 0.
ref_lane_sum <- function(idx, term) {
  even <- 0
  odd <- 0
  for (k in idx) {
    if ((k - 1) %% 2 == 0) even <- even + term(k) else odd <- odd + term(k)
  }
  (0 + even) + odd
}

ref_matrices <- function(x, y, z, kernel_scale, x_is_distance, y_is_distance, exponent) {
  k <- ref_kernel(z, kernel_scale)
  list(dx = ref_distance(x, x_is_distance, exponent),
       dy = ref_distance(y, y_is_distance, exponent),
       k = k, d = ref_row_sums(k))
}

ref_cdcor_local <- function(dx, dy, k, d, i) {
  n <- nrow(dx)
  w <- numeric(n)
  for (l in seq_len(n)) w[l] <- k[i, l] / d[i]
  a <- numeric(n)
  b <- numeric(n)
  grand_x <- 0
  grand_y <- 0
  for (j in seq_len(n)) {
    a[j] <- ref_lane_sum(seq_len(n), function(l) w[l] * dx[j, l])
    b[j] <- ref_lane_sum(seq_len(n), function(l) w[l] * dy[j, l])
    grand_x <- grand_x + a[j] * w[j]
    grand_y <- grand_y + b[j] * w[j]
  }
  half_x <- grand_x * 0.5
  half_y <- grand_y * 0.5
  for (j in seq_len(n)) {
    a[j] <- a[j] - half_x
    b[j] <- b[j] - half_y
  }
  cov <- 0
  var_x <- 0
  var_y <- 0
  for (j in seq_len(n)) {
    hx <- function(l) (dx[j, l] - a[j]) - a[l]
    hy <- function(l) (dy[j, l] - b[j]) - b[l]
    lower <- seq_len(j - 1)
    cj <- ref_lane_sum(lower, function(l) (w[l] * hx(l)) * hy(l))
    pj <- ref_lane_sum(lower, function(l) (w[l] * hx(l)) * hx(l))
    qj <- ref_lane_sum(lower, function(l) (w[l] * hy(l)) * hy(l))
    gx <- a[j] * (-2)
    gy <- b[j] * (-2)
    u <- gx * w[j]
    cov <- cov + ((cj + cj) + gy * u) * w[j]
    var_x <- var_x + ((pj + pj) + gx * u) * w[j]
    var_y <- var_y + ((qj + qj) + gy * (gy * w[j])) * w[j]
  }
  norm <- var_x * var_y
  if (!is.na(norm) && norm > 0) cov / sqrt(norm) else 0
}

ref_cdcor <- function(x, y, z, kernel_scale = 1, x_is_distance = FALSE, y_is_distance = FALSE,
                      exponent = 1) {
  m <- ref_matrices(x, y, z, kernel_scale, x_is_distance, y_is_distance, exponent)
  n <- nrow(x)
  cdc <- numeric(n)
  for (i in seq_len(n)) cdc[i] <- ref_cdcor_local(m$dx, m$dy, m$k, m$d, i)
  s <- 0
  for (i in seq_len(n)) s <- s + cdc[i]
  list(stat = s / n, cdc = cdc)
}

# Y side: m[a, c] = sum_j dy[c, j] * k[a, j] (one running sum), and
# quad_y[a] = sum_c m[a, c] * k[a, c].
ref_y_side <- function(dy, k) {
  n <- nrow(dy)
  m <- matrix(0, n, n)
  quad_y <- numeric(n)
  for (a in seq_len(n)) {
    q <- 0
    for (c in seq_len(n)) {
      s <- 0
      for (j in seq_len(n)) s <- s + dy[c, j] * k[a, j]
      m[a, c] <- s
      q <- q + s * k[a, c]
    }
    quad_y[a] <- q
  }
  list(m = m, quad_y = quad_y)
}

# The three weighted sums of every row, then the local values and statistic:
# the local values weighted by 12 (d_a / n)^4, or by `weights` when given.
ref_statistic <- function(dx, dy, k, d, yside, weights = NULL) {
  n <- nrow(dx)
  cdc <- numeric(n)
  cdc_bound <- numeric(n)
  total <- 0
  total_bound <- 0
  unit <- 2^-53
  local_gamma <- (8 * n + 16) * unit / (1 - (8 * n + 16) * unit)
  gamma <- (5 * n + 16) * unit / (1 - (5 * n + 16) * unit)
  for (a in seq_len(n)) {
    w <- k[a, ]
    quad_xy <- 0
    cross_xy <- 0
    quad_x <- 0
    for (c in seq_len(n)) {
      u <- ref_lane_sum(seq_len(n), function(j) w[j] * dx[c, j])
      v <- ref_lane_sum(seq_len(n), function(j) w[j] * (dx[c, j] * dy[c, j]))
      t <- u * w[c]
      quad_xy <- quad_xy + v * w[c]
      quad_x <- quad_x + t
      cross_xy <- cross_xy + t * yside$m[a, c]
    }
    dd <- d[a]
    d2 <- dd * dd
    d3 <- dd * d2
    d4 <- d2 * d2
    cdc[a] <- (quad_xy / d2 - (cross_xy + cross_xy) / d3) + (quad_x * yside$quad_y[a]) / d4
    magnitude <- (abs(quad_xy) / d2 + abs(cross_xy + cross_xy) / d3) + abs(quad_x * yside$quad_y[a]) / d4
    cdc_bound[a] <- magnitude * local_gamma * (1 + 4 * unit)
    if (is.null(weights)) {
      q <- dd / n
      g <- q * q
      weight <- g * (g * 12)
    } else {
      weight <- weights[a]
    }
    total <- total + weight * cdc[a]
    total_bound <- total_bound + abs(weight) * (cdc_bound[a] + gamma * abs(cdc[a]))
  }
  list(stat = total / n, cdc = cdc, stat_bound = total_bound / n * (1 + gamma), cdc_bound = cdc_bound)
}

# Bootstrap indices (1-based, replicates x n) from the uniforms u, consumed
# observation by observation, replicate by replicate.
ref_bootstrap_indices <- function(k, replicates, u) {
  n <- nrow(k)
  idx <- matrix(0L, replicates, n)
  pos <- 0
  for (v in seq_len(n)) {
    cum <- numeric(n)
    running <- 0
    for (j in seq_len(n)) {
      running <- running + k[v, j]
      cum[j] <- running
    }
    for (s in seq_len(replicates)) {
      pos <- pos + 1
      target <- u[pos] * cum[n]
      first <- 0
      len <- n
      while (len > 0) {
        half <- len %/% 2
        if (isTRUE(cum[first + half + 1] > target)) {
          len <- half
        } else {
          first <- first + half + 1
          len <- len - half - 1
        }
      }
      idx[s, v] <- min(first, n - 1) + 1L
    }
  }
  idx
}

ref_cdcov_test <- function(x, y, z, kernel_scale = 1, num_bootstrap = 0, x_is_distance = FALSE,
                           y_is_distance = FALSE, exponent = 1) {
  m <- ref_matrices(x, y, z, kernel_scale, x_is_distance, y_is_distance, exponent)
  yside <- ref_y_side(m$dy, m$k)
  res <- ref_statistic(m$dx, m$dy, m$k, m$d, yside)[c("stat", "cdc")]
  if (num_bootstrap >= 1) {
    n <- nrow(x)
    idx <- ref_bootstrap_indices(m$k, num_bootstrap, runif(n * num_bootstrap))
    res$boot <- vapply(seq_len(num_bootstrap), function(s) {
      i <- idx[s, ]
      ref_statistic(m$dx[i, i, drop = FALSE], m$dy, m$k, m$d, yside)$stat
    }, numeric(1))
  }
  res
}

# Thread counts every exactness test runs with: one, two, more than the
# machine has, and values that mean one.
thread_counts <- c(1L, 2L, 3L, 0L, -4L)

sample_matrix <- function(n, p, values = rnorm(n * p)) matrix(values, n, p)
