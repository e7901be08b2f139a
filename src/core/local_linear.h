// Local linear regression of a response on the conditioning sample, with a
// product Gaussian kernel, and its leave-one-out least-squares
// cross-validation criterion: the regression that takes out of X and of Y
// what Z explains before the test of their residuals (R/regression.R).
//
// At observation i, the fit is the weighted least-squares line
//
//   min_beta sum_j w_ij (x_j - beta_0 - sum_l beta_l (v_jl - v_il))^2
//            + rho * S0_i * sum_{l >= 1} beta_l^2,
//   w_ij = exp(-||u_i - u_j||^2 / 2),  S0_i = sum_j w_ij,
//
// whose intercept beta_0 is the fitted value at i. u holds the columns of z
// that weight (already divided by their bandwidths); v holds the columns
// that enter the line (all of them: a column with an infinite bandwidth
// weights nothing but still enters linearly, so that every bandwidth
// infinite is ordinary least squares). The small ridge rho, relative to the
// neighbourhood's total weight, keeps a neighbourhood of one or two
// observations solvable; it does not change the fit's invariance to a
// common factor of the weights, which are taken relative to the largest one
// of the row so that none underflows however small the bandwidths.
//
// The criterion is CV = (1/n) sum_i ||x_i - fit_{-i}(z_i)||^2 with fit_{-i}
// the fit without observation i, and its gradient in the logarithms of the
// bandwidths: d w_ij / d log h_k = w_ij (u_ik - u_jk)^2, and with g the first
// column of the inverse of the regularised moment matrix and B the fitted
// coefficients, d fit_c / d w_j = (g . a_j)(x_jc - a_j . B_c) - rho g_s . B_sc
// (a_j = (1, v_j - v_i), g_s and B_sc the slope entries).
//
// Each observation's terms come from one thread in ascending j; the sums over
// observations run on the calling thread in ascending i, so the results do
// not depend on the number of threads.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "parallel.h"
#include "scaled_distances.h"

namespace tavik {

// The data of one local linear regression; every matrix is column-major with
// n rows.
struct LocalLinearData {
    const double* kernel_coords;  // u, n x kernel_cols
    std::size_t kernel_cols;
    const double* line_coords;  // v, n x line_cols
    std::size_t line_cols;
    const double* response;  // x, n x response_cols
    std::size_t response_cols;
    std::size_t n;
    double ridge;  // rho
};

// The work of one pass over the observations (the criterion or the fit):
// for every pair, the kernel weight (an exponential, about 20 operations)
// and the weighted cross-products of the line's columns and the responses.
inline double local_linear_work(const LocalLinearData& data) {
    const double n = static_cast<double>(data.n), line = static_cast<double>(data.line_cols + 1);
    return n * n *
           (2.0 * static_cast<double>(data.kernel_cols) + 25.0 + line * line +
            2.0 * line * static_cast<double>(data.response_cols));
}

namespace local_linear_detail {

// Cholesky solve of the symmetric positive definite `dim` x `dim` matrix a
// (row-major, overwritten by its factor) for the `cols` right-hand sides of
// b (row-major, dim x cols, overwritten by the solution). False when a pivot
// is not positive.
inline bool cholesky_solve(double* a, std::size_t dim, double* b, std::size_t cols) {
    for (std::size_t j = 0; j < dim; ++j) {
        double diagonal = a[j * dim + j];
        for (std::size_t k = 0; k < j; ++k) diagonal -= a[j * dim + k] * a[j * dim + k];
        if (!(diagonal > 0.0)) return false;
        const double pivot = std::sqrt(diagonal);
        a[j * dim + j] = pivot;
        for (std::size_t i = j + 1; i < dim; ++i) {
            double v = a[i * dim + j];
            for (std::size_t k = 0; k < j; ++k) v -= a[i * dim + k] * a[j * dim + k];
            a[i * dim + j] = v / pivot;
        }
    }
    for (std::size_t c = 0; c < cols; ++c) {
        for (std::size_t i = 0; i < dim; ++i) {
            double v = b[i * cols + c];
            for (std::size_t k = 0; k < i; ++k) v -= a[i * dim + k] * b[k * cols + c];
            b[i * cols + c] = v / a[i * dim + i];
        }
        for (std::size_t i = dim; i-- > 0;) {
            double v = b[i * cols + c];
            for (std::size_t k = i + 1; k < dim; ++k) v -= a[k * dim + i] * b[k * cols + c];
            b[i * cols + c] = v / a[i * dim + i];
        }
    }
    return true;
}

// One observation's fit. `scratch` holds n + dim^2 + 2 dim (cols + 1) + dim
// doubles. Writes the fitted values (cols) to `fit`; with `gradient`, also the
// gradient of sum_c (x_ic - fit_c)^2 in log h (kernel_cols values), which
// needs `leave_out`.
inline void fit_one(const LocalLinearData& data, std::size_t i, bool leave_out, double* scratch, double* fit,
                    double* gradient) {
    const std::size_t n = data.n, q = data.kernel_cols, r = data.line_cols, m = data.response_cols;
    const std::size_t dim = r + 1;
    const double* u = data.kernel_coords;
    const double* v = data.line_coords;
    const double* x = data.response;
    double* weight = scratch;
    double* moments = weight + n;                   // dim x dim
    double* coefficients = moments + dim * dim;     // dim x m, then solved in place
    double* first_column = coefficients + dim * m;  // dim: g, the solution for e_1
    double* design = first_column + dim;            // dim: a_j
    const double nearest = squared_distances_from(u, n, q, i, leave_out, weight);
    for (std::size_t e = 0; e < dim * dim; ++e) moments[e] = 0.0;
    for (std::size_t e = 0; e < dim * m; ++e) coefficients[e] = 0.0;
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        if (j == i && leave_out) {
            weight[j] = 0.0;
            continue;
        }
        const double w = gaussian_weight(weight[j] - nearest);
        weight[j] = w;
        total += w;
        design[0] = 1.0;
        for (std::size_t l = 0; l < r; ++l) design[1 + l] = v[l * n + j] - v[l * n + i];
        for (std::size_t a = 0; a < dim; ++a) {
            const double wa = w * design[a];
            for (std::size_t b = 0; b <= a; ++b) moments[a * dim + b] += wa * design[b];
            for (std::size_t c = 0; c < m; ++c) coefficients[a * m + c] += wa * x[c * n + j];
        }
    }
    for (std::size_t a = 0; a < dim; ++a)
        for (std::size_t b = 0; b < a; ++b) moments[b * dim + a] = moments[a * dim + b];
    const double ridge = data.ridge * total;
    for (std::size_t l = 1; l < dim; ++l) moments[l * dim + l] += ridge;
    // The factor is kept in `moments` for the gradient's second solve.
    const bool solved = cholesky_solve(moments, dim, coefficients, m);
    if (!solved) {
        // Not positive definite only through non-finite data: the values say so.
        for (std::size_t c = 0; c < m; ++c) fit[c] = std::numeric_limits<double>::quiet_NaN();
        if (gradient)
            for (std::size_t k = 0; k < q; ++k) gradient[k] = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    for (std::size_t c = 0; c < m; ++c) fit[c] = coefficients[c];
    if (!gradient) return;
    // g = S^-1 e_1, from the factor.
    for (std::size_t a = 0; a < dim; ++a) first_column[a] = a == 0 ? 1.0 : 0.0;
    for (std::size_t a = 0; a < dim; ++a) {
        double value = first_column[a];
        for (std::size_t k = 0; k < a; ++k) value -= moments[a * dim + k] * first_column[k];
        first_column[a] = value / moments[a * dim + a];
    }
    for (std::size_t a = dim; a-- > 0;) {
        double value = first_column[a];
        for (std::size_t k = a + 1; k < dim; ++k) value -= moments[k * dim + a] * first_column[k];
        first_column[a] = value / moments[a * dim + a];
    }
    // shrink_c = rho g_s . B_sc; residual weights -2 (x_ic - fit_c).
    for (std::size_t k = 0; k < q; ++k) gradient[k] = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double w = weight[j];
        if (w == 0.0) continue;
        design[0] = 1.0;
        for (std::size_t l = 0; l < r; ++l) design[1 + l] = v[l * n + j] - v[l * n + i];
        double leverage = 0.0;
        for (std::size_t a = 0; a < dim; ++a) leverage += first_column[a] * design[a];
        double coefficient = 0.0;
        for (std::size_t c = 0; c < m; ++c) {
            double predicted = 0.0;
            double shrink = 0.0;
            for (std::size_t a = 0; a < dim; ++a) predicted += design[a] * coefficients[a * m + c];
            for (std::size_t a = 1; a < dim; ++a) shrink += first_column[a] * coefficients[a * m + c];
            const double slope_of_fit = leverage * (x[c * n + j] - predicted) - data.ridge * shrink;
            coefficient += -2.0 * (x[c * n + i] - fit[c]) * slope_of_fit;
        }
        for (std::size_t k = 0; k < q; ++k) {
            const double diff = u[k * n + i] - u[k * n + j];
            gradient[k] += w * (diff * diff) * coefficient;
        }
    }
}

inline std::size_t scratch_size(const LocalLinearData& data) {
    const std::size_t dim = data.line_cols + 1;
    return data.n + dim * dim + dim * data.response_cols + 2 * dim + data.response_cols + data.kernel_cols;
}

}  // namespace local_linear_detail

// The criterion (1/n) sum_i ||x_i - fit_{-i}||^2, its kernel_cols partial
// derivatives in log h, then the n terms ||x_i - fit_{-i}||^2: 1 + q + n
// values.
inline std::vector<double> local_linear_cv(const LocalLinearData& data, int threads,
                                           InterruptSignal& interrupt = InterruptSignal::none()) {
    const std::size_t n = data.n, q = data.kernel_cols, m = data.response_cols;
    const std::size_t width = 1 + q;
    std::vector<double> terms(n * width);
    const long long rows = static_cast<long long>(n);
    run_team<std::vector<double>>(
        team_size_for(threads, local_linear_work(data)), interrupt,
        [&](int t, std::vector<double>& scratch) {
            double* fit = scratch.data() + (scratch.size() - m - q);
            double* gradient = fit + m;
#pragma omp for schedule(dynamic, 8)
            for (long long row = 0; row < rows; ++row) {
                if (interrupt.stop_requested(t)) continue;
                const std::size_t i = static_cast<std::size_t>(row);
                local_linear_detail::fit_one(data, i, true, scratch.data(), fit, gradient);
                double sum = 0.0;
                for (std::size_t c = 0; c < m; ++c) {
                    const double e = data.response[c * n + i] - fit[c];
                    sum += e * e;
                }
                terms[i * width] = sum;
                for (std::size_t k = 0; k < q; ++k) terms[i * width + 1 + k] = gradient[k];
            }
        },
        local_linear_detail::scratch_size(data));
    std::vector<double> out(width + n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < width; ++c) out[c] += terms[i * width + c];
        out[width + i] = terms[i * width];
    }
    for (std::size_t c = 0; c < width; ++c) out[c] /= static_cast<double>(n);
    return out;
}

// The fitted values at every observation, n x response_cols, column-major:
// each fit with its own observation in it, or without it (`leave_out`).
inline std::vector<double> local_linear_fit(const LocalLinearData& data, bool leave_out, int threads,
                                            InterruptSignal& interrupt = InterruptSignal::none()) {
    const std::size_t n = data.n, m = data.response_cols;
    std::vector<double> fitted(n * m);
    const long long rows = static_cast<long long>(n);
    run_team<std::vector<double>>(
        team_size_for(threads, local_linear_work(data)), interrupt,
        [&](int t, std::vector<double>& scratch) {
            double* fit = scratch.data() + (scratch.size() - m - data.kernel_cols);
#pragma omp for schedule(dynamic, 8)
            for (long long row = 0; row < rows; ++row) {
                if (interrupt.stop_requested(t)) continue;
                const std::size_t i = static_cast<std::size_t>(row);
                local_linear_detail::fit_one(data, i, leave_out, scratch.data(), fit, nullptr);
                for (std::size_t c = 0; c < m; ++c) fitted[c * n + i] = fit[c];
            }
        },
        local_linear_detail::scratch_size(data));
    return fitted;
}

}  // namespace tavik
