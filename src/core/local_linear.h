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
// The observations are taken a lane group at a time (kernels/leave_one_out.inc
// holds the sums over j, one observation per vector lane); each one's terms
// are those of the literal loops (reference/literal.h), whichever group and
// thread it falls to, and the sums over observations run on the calling
// thread in ascending i, so the results do not depend on the number of
// threads or the vector width.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "dispatch.h"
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

// One thread's scratch for a lane group of L observations. Arrays of L
// lanes hold lane l of row e at e * L + l.
struct GroupScratch {
    GroupScratch(const LocalLinearData& data, std::size_t lanes)
        : distance(data.n * lanes),
          weights(data.n * lanes),
          design((data.line_cols + 1 + data.response_cols) * data.n * lanes),
          moments((data.line_cols + 1) * (data.line_cols + 1) * lanes),
          coefficients((data.line_cols + 1) * data.response_cols * lanes),
          system((data.line_cols + 1) * (data.line_cols + 1)),
          solution((data.line_cols + 1) * data.response_cols),
          column(data.line_cols + 1),
          g((data.line_cols + 1) * lanes),
          fitted((data.line_cols + 1) * data.response_cols * lanes),
          ridge_shrink(data.response_cols * lanes),
          shrunk(data.response_cols * lanes),
          centre(data.kernel_cols * lanes),
          centre_line(data.line_cols * lanes),
          gradient(data.kernel_cols * lanes),
          fit(data.response_cols * lanes),
          total(lanes),
          solved(lanes) {}
    std::vector<double> distance, weights, design, moments, coefficients, system, solution, column, g, fitted,
        ridge_shrink, shrunk, centre, centre_line, gradient, fit, total;
    std::vector<char> solved;
};

// The fits of observations first, ..., first + count - 1 (count <= L; the
// other lanes repeat the last one), into scratch.fit (m rows of L lanes),
// and with `gradient` (which needs `leave_out`) the gradients of sum_c
// (x_ic - fit_c)^2 in log h into scratch.gradient (q rows). A lane whose
// system is not positive definite (only through non-finite data) has NaN
// for both.
inline void fit_group(const LocalLinearData& data, const LeaveOneOutKernels& kernels, std::size_t first,
                      std::size_t count, bool leave_out, bool gradient, GroupScratch& s) {
    const std::size_t n = data.n, q = data.kernel_cols, r = data.line_cols, m = data.response_cols;
    const std::size_t dim = r + 1, L = kernels.lanes;
    const double* u = data.kernel_coords;
    const double* v = data.line_coords;
    const double* x = data.response;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t l = 0; l < L; ++l) {
        const std::size_t i = lane_observation(first, count, l);
        for (std::size_t k = 0; k < q; ++k) s.centre[k * L + l] = u[k * n + i];
        for (std::size_t b = 0; b < r; ++b) s.centre_line[b * L + l] = v[b * n + i];
    }
    kernels.lane_distances(u, q, s.centre.data(), n, s.distance.data());
    kernels.local_design(v, r, s.centre_line.data(), x, m, n, s.design.data());
    // Left out, a lane's own observation adds (0 w) 0 = 0 to every sum, as
    // the literal loop, which skips it, whatever its values (a NaN among
    // them included).
    if (leave_out)
        for (std::size_t l = 0; l < L; ++l) {
            const std::size_t i = lane_observation(first, count, l);
            for (std::size_t e = 0; e < dim + m; ++e) s.design[(e * n + i) * L + l] = 0.0;
        }
    // The weights relative to each row's nearest other observation.
    for (std::size_t l = 0; l < L; ++l)
        s.total[l] = lane_weights(s.distance.data(), n, L, l, lane_observation(first, count, l), leave_out,
                                  s.weights.data());
    kernels.local_moments(s.weights.data(), s.design.data(), n, dim, m, s.moments.data(), s.coefficients.data());
    for (std::size_t l = 0; l < L; ++l) {
        const std::size_t i = lane_observation(first, count, l);
        double* a = s.system.data();
        double* b = s.solution.data();
        for (std::size_t e = 0; e < dim; ++e)
            for (std::size_t f = 0; f <= e; ++f)
                a[e * dim + f] = a[f * dim + e] = s.moments[(e * dim + f) * L + l];
        for (std::size_t e = 0; e < dim * m; ++e) b[e] = s.coefficients[e * L + l];
        const double ridge = data.ridge * s.total[l];
        for (std::size_t e = 1; e < dim; ++e) a[e * dim + e] += ridge;
        s.solved[l] = cholesky_solve(a, dim, b, m);
        for (std::size_t c = 0; c < m; ++c) s.fit[c * L + l] = s.solved[l] ? b[c] : nan;
        // An unsolved lane's gradient sums run on what its lane last held and
        // are replaced by NaN below; no lane's sums touch another's.
        if (!gradient || !s.solved[l]) continue;
        double* g = s.g.data();
        // g = S^-1 e_1, from the factor.
        double* column = s.column.data();
        for (std::size_t e = 0; e < dim; ++e) column[e] = e == 0 ? 1.0 : 0.0;
        for (std::size_t e = 0; e < dim; ++e) {
            double value = column[e];
            for (std::size_t k = 0; k < e; ++k) value -= a[e * dim + k] * column[k];
            column[e] = value / a[e * dim + e];
        }
        for (std::size_t e = dim; e-- > 0;) {
            double value = column[e];
            for (std::size_t k = e + 1; k < dim; ++k) value -= a[k * dim + e] * column[k];
            column[e] = value / a[e * dim + e];
        }
        for (std::size_t e = 0; e < dim; ++e) g[e * L + l] = column[e];
        for (std::size_t e = 0; e < dim * m; ++e) s.fitted[e * L + l] = b[e];
        for (std::size_t c = 0; c < m; ++c) {
            double shrink = 0.0;
            for (std::size_t e = 1; e < dim; ++e) shrink += column[e] * b[e * m + c];
            s.ridge_shrink[c * L + l] = data.ridge * shrink;
            s.shrunk[c * L + l] = -2.0 * (x[c * n + i] - b[c]);
        }
    }
    if (!gradient) return;
    kernels.local_gradient(s.weights.data(), s.design.data(), u, n, dim, m, q, s.g.data(), s.fitted.data(),
                           s.ridge_shrink.data(), s.shrunk.data(), s.centre.data(), s.gradient.data());
    for (std::size_t l = 0; l < L; ++l)
        if (!s.solved[l])
            for (std::size_t k = 0; k < q; ++k) s.gradient[k * L + l] = nan;
}

// Runs fit_group() over every lane group of the n observations on a team
// for `threads`, handing each observation's lane to store(i, lane, scratch).
template <class Store>
void for_each_group(const LocalLinearData& data, bool leave_out, bool gradient, int threads,
                    InterruptSignal& interrupt, const MacroKernels& simd, Store store) {
    const LeaveOneOutKernels& kernels = simd.leave_one_out;
    const std::size_t L = kernels.lanes;
    const long long groups = static_cast<long long>((data.n + L - 1) / L);
    run_team<GroupScratch>(
        team_size_for(threads, local_linear_work(data)), interrupt,
        [&](int t, GroupScratch& scratch) {
#pragma omp for schedule(dynamic, 1)
            for (long long group = 0; group < groups; ++group) {
                if (interrupt.stop_requested(t)) continue;
                const std::size_t first = static_cast<std::size_t>(group) * L;
                const std::size_t count = data.n - first < L ? data.n - first : L;
                fit_group(data, kernels, first, count, leave_out, gradient, scratch);
                for (std::size_t l = 0; l < count; ++l) store(first + l, l, scratch);
            }
        },
        data, L);
}

}  // namespace local_linear_detail

// The criterion (1/n) sum_i ||x_i - fit_{-i}||^2, its kernel_cols partial
// derivatives in log h, then the n terms ||x_i - fit_{-i}||^2: 1 + q + n
// values.
inline std::vector<double> local_linear_cv(const LocalLinearData& data, int threads,
                                           InterruptSignal& interrupt = InterruptSignal::none(),
                                           const MacroKernels& simd = macro_kernels()) {
    const std::size_t n = data.n, q = data.kernel_cols, m = data.response_cols;
    const std::size_t width = 1 + q;
    std::vector<double> terms(n * width);
    local_linear_detail::for_each_group(
        data, true, true, threads, interrupt, simd,
        [&](std::size_t i, std::size_t l, const local_linear_detail::GroupScratch& s) {
            const std::size_t L = s.total.size();
            double sum = 0.0;
            for (std::size_t c = 0; c < m; ++c) {
                const double e = data.response[c * n + i] - s.fit[c * L + l];
                sum += e * e;
            }
            terms[i * width] = sum;
            for (std::size_t k = 0; k < q; ++k) terms[i * width + 1 + k] = s.gradient[k * L + l];
        });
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
                                            InterruptSignal& interrupt = InterruptSignal::none(),
                                            const MacroKernels& simd = macro_kernels()) {
    const std::size_t n = data.n, m = data.response_cols;
    std::vector<double> fitted(n * m);
    local_linear_detail::for_each_group(
        data, leave_out, false, threads, interrupt, simd,
        [&](std::size_t i, std::size_t l, const local_linear_detail::GroupScratch& s) {
            const std::size_t L = s.total.size();
            for (std::size_t c = 0; c < m; ++c) fitted[c * n + i] = s.fit[c * L + l];
        });
    return fitted;
}

}  // namespace tavik
