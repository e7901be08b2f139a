# Subnormal numbers in the test's sums: how many operations of the
# statistic's and of a replicate's sums meet one (counted in software, so
# that the figures mean something on processors that handle them without a
# penalty, as many AMD cores do), and what the statistic and one replicate
# cost, for the test's default bandwidth, the undersmoothed rule, four times
# the default, and the unscaled z with kernel constant 1.
#
#   R_LIBS=<library with tavik> Rscript bench/subnormals.R [sizes] [threads] [repeats] [nocount]
#
# sizes default 1000,3000; threads 2; repeats 1 (the median is reported);
# "nocount" skips the counts (which take a while at large n).
# An operation "meets a subnormal" when an operand or its result is
# subnormal (nonzero and below 2.2e-308 in magnitude). Counted over every
# product and addition of the sums as the literal loops write them, on
# about 100 rows a (every k-th row; the counts are scaled to all n rows):
#   Y side (once per test): m[a][c] = sum_j w_aj dy_cj, quad_y;
#   X side (once per replicate; here for the identity resample, the
#   observed statistic's): u, v over j, then quad_xy, quad_x and cross_xy.
suppressPackageStartupMessages(library(tavik))
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args) >= 1L) as.integer(strsplit(args[[1]], ",")[[1]]) else c(1000L, 3000L)
threads <- if (length(args) >= 2L) as.integer(args[[2]]) else 2L
repeats <- if (length(args) >= 3L) as.integer(args[[3]]) else 1L
counting <- !(length(args) >= 4L && args[[4]] == "nocount")

Rcpp::cppFunction(plugins = "cpp17", includes = "#include <cfloat>\n#include <cmath>", code = '
Rcpp::NumericVector count_subnormals(Rcpp::NumericMatrix zs, double constant, Rcpp::NumericVector x,
                                     Rcpp::NumericVector y, int stride) {
    const std::size_t n = zs.nrow(), p = zs.ncol();
    auto tiny = [](double v) { return v != 0.0 && std::fabs(v) < DBL_MIN; };
    std::vector<double> kern(n * n), dx(n * n), dy(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < p; ++k) {
                const double d = zs(j, k) - zs(i, k);
                s += d * d;
            }
            kern[i * n + j] = i == j ? constant : std::exp(s * (-0.5)) * constant;
            dx[i * n + j] = std::fabs(x[i] - x[j]);
            dy[i * n + j] = std::fabs(y[i] - y[j]);
        }
    double weights = 0, y_ops = 0, y_met = 0, x_ops = 0, x_met = 0;
    for (double w : kern) weights += tiny(w);
    std::vector<double> m(n);
    for (std::size_t a = 0; a < n; a += static_cast<std::size_t>(stride)) {
        const double* w = kern.data() + a * n;
        for (std::size_t c = 0; c < n; ++c) {
            double acc = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                const double t = w[j] * dy[c * n + j];
                y_met += tiny(w[j]) || tiny(dy[c * n + j]) || tiny(t);
                const double next = acc + t;
                y_met += tiny(acc) || tiny(t) || tiny(next);
                acc = next;
            }
            y_ops += 2.0 * n;
            m[c] = acc;
        }
        double quad_y = 0.0, sum_xy = 0.0, sum_x = 0.0, sum_cross = 0.0;
        for (std::size_t c = 0; c < n; ++c) {
            const double t = m[c] * w[c], next = quad_y + t;
            y_met += (tiny(m[c]) || tiny(w[c]) || tiny(t)) + (tiny(quad_y) || tiny(t) || tiny(next));
            quad_y = next;
            y_ops += 2;
            double u = 0.0, v = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                const double d = dx[c * n + j], e = d * dy[c * n + j];
                const double tu = w[j] * d, tv = w[j] * e;
                x_met += (tiny(w[j]) || tiny(d) || tiny(tu)) + (tiny(w[j]) || tiny(e) || tiny(tv));
                const double nu = u + tu, nv = v + tv;
                x_met += (tiny(u) || tiny(tu) || tiny(nu)) + (tiny(v) || tiny(tv) || tiny(nv));
                u = nu;
                v = nv;
            }
            x_ops += 4.0 * n;
            const double t_c = u * w[c], s_xy = v * w[c], s_cross = t_c * m[c];
            x_met += (tiny(u) || tiny(w[c]) || tiny(t_c)) + (tiny(v) || tiny(w[c]) || tiny(s_xy)) +
                     (tiny(t_c) || tiny(m[c]) || tiny(s_cross));
            const double n_xy = sum_xy + s_xy, n_x = sum_x + t_c, n_cross = sum_cross + s_cross;
            x_met += (tiny(sum_xy) || tiny(n_xy)) + (tiny(sum_x) || tiny(n_x)) + (tiny(sum_cross) || tiny(n_cross));
            sum_xy = n_xy;
            sum_x = n_x;
            sum_cross = n_cross;
            x_ops += 6;
        }
    }
    const double rows = std::ceil(static_cast<double>(n) / stride), scale = n / rows;
    return Rcpp::NumericVector::create(Rcpp::_["subnormal_weights"] = weights,
                                       Rcpp::_["y_ops"] = y_ops * scale, Rcpp::_["y_met"] = y_met * scale,
                                       Rcpp::_["x_ops"] = x_ops * scale, Rcpp::_["x_met"] = x_met * scale);
}')

# The median of `repeats` timings of f().
timed <- function(f) {
  times <- vapply(seq_len(repeats), function(i) system.time(f())[["elapsed"]], numeric(1))
  stats::median(times)
}

cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
cat(sprintf("%s; %d threads; %s\n", trimws(sub("^model name\\s*:", "", cpu)), threads, format(Sys.time())))
cat("times in seconds (median of", repeats, "); 'replicate' = (time with 2 replicates - time with 0) / 2\n\n")
cat(sprintf("%6s  %-16s %9s %8s %10s %9s %12s %12s\n", "n", "bandwidth", "h", "stat s", "replicate s",
            "tiny w", "Y side met", "X side met"))
for (n in sizes) {
  set.seed(1)
  z <- rnorm(n)
  x <- z + rnorm(n)
  y <- z + rnorm(n)
  h_default <- cdcov_test(x, y, z, replicates = 0, threads = threads)$bandwidth
  h_rule <- cdcov_test(x, y, z, replicates = 0, bandwidth = "rule", threads = threads)$bandwidth
  settings <- list(default = h_default, rule = h_rule, `4 x default` = 4 * h_default, `constant 1` = 1)
  for (name in names(settings)) {
    h <- settings[[name]]
    zm <- matrix(z, ncol = 1L)
    setup <- if (name == "constant 1") {
      list(z = zm, constant = 1)
    } else {
      tavik:::kernel_setup(zm, h, quote(bench()))
    }
    native <- function(r) {
      tavik:::test_native(matrix(x), matrix(y), setup$z, setup$scale, r, threads, FALSE, FALSE, 1)
    }
    stat <- timed(function() native(0L))
    with_two <- timed(function() native(2L))
    counts <- if (counting) {
      count_subnormals(setup$z, setup$scale, x, y, max(1L, n %/% 100L))
    } else {
      c(subnormal_weights = NA, y_ops = NA, y_met = NA, x_ops = NA, x_met = NA)
    }
    cat(sprintf("%6d  %-16s %9.4g %8.3f %10.3f %9.3g %12s %12s\n", n, name, h, stat, (with_two - stat) / 2,
                counts[["subnormal_weights"]] / n^2,
                sprintf("%.2e", counts[["y_met"]] / counts[["y_ops"]]),
                sprintf("%.2e", counts[["x_met"]] / counts[["x_ops"]])))
  }
  cat("\n")
}
cat("'tiny w': share of the n^2 kernel weights that are subnormal; 'met': share of the sums'",
    "operations with a subnormal operand or result\n")

# A replicate through cdcov_test() beside the native call on the same data
# and bandwidth (the undersmoothed rule, given, so no search runs), at the
# largest size: the difference of the times with 2 and 0 replicates.
n <- max(sizes)
set.seed(1)
z <- rnorm(n)
x <- z + rnorm(n)
y <- z + rnorm(n)
h <- cdcov_test(x, y, z, replicates = 0, bandwidth = "rule", threads = threads)$bandwidth
setup <- tavik:::kernel_setup(matrix(z), h, quote(bench()))
through_r <- function(r) cdcov_test(x, y, z, replicates = r, bandwidth = h, threads = threads, progress = FALSE)
native <- function(r) tavik:::test_native(matrix(x), matrix(y), setup$z, setup$scale, r, threads, FALSE, FALSE, 1)
r_zero <- timed(function() through_r(0L))
r_two <- timed(function() through_r(2L))
n_zero <- timed(function() native(0L))
n_two <- timed(function() native(2L))
cat(sprintf(paste0("\nn = %d, the rule's bandwidth %.4g: cdcov_test() %.3f s without replicates, %.3f s per ",
                   "replicate; the native call %.3f s and %.3f s per replicate\n"),
            n, h, r_zero, (r_two - r_zero) / 2, n_zero, (n_two - n_zero) / 2))
# What else cdcov_test() computes: the estimate (the correlation at the same
# bandwidth) and the effective observations (in R), and the correlation at
# four times the bandwidth.
corr <- function(bw) {
  s <- tavik:::kernel_setup(matrix(z), bw, quote(bench()))
  timed(function() tavik:::correlation_native(matrix(x), matrix(y), s$z, s$scale, threads, FALSE, FALSE, 1))
}
cat(sprintf("  the estimate (correlation) %.3f s, at 4 x the bandwidth %.3f s; the effective observations %.3f s\n",
            corr(h), corr(4 * h),
            timed(function() tavik:::check_neighbourhoods(matrix(z), h, quote(bench())))))
