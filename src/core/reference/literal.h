// The literal loops: the readable reference of every result's rounding.
//
// These are the straightforward loops whose summation orders define the
// package's results bit for bit. The package itself runs the blocked,
// vectorised macro-kernels (../macro_kernels.h); the C++ test (tests/cpp)
// and the benchmark (bench/) compare those against the functions here, which
// are kept as they were first written, drivers included. Nothing here calls
// the code it checks: only the team's thread count and numbering come from
// ../parallel.h.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "../parallel.h"

namespace tavik {
namespace literal {

// ===========================================================================
// Local conditional distance correlation (see cdcor.h). The inner sums over
// k run as two interleaved partial sums (even k and odd k, each ascending
// from 0.0) added at the end; every other sum runs in ascending index into
// one accumulator.
// ===========================================================================

// Per-thread scratch of the correlation: weights and the two row-mean vectors.
struct CdcorScratch {
    explicit CdcorScratch(std::size_t n) : weights(n), row_mean_x(n), row_mean_y(n) {}
    std::vector<double> weights, row_mean_x, row_mean_y;
};

// Local value of observation i. dx, dy, kern are n-by-n row-major, row_sums
// the kernel row sums. Reads only; writes only the scratch.
inline double local_cdcor(const double* dx, const double* dy, const double* kern, const double* row_sums,
                          std::size_t n, std::size_t i, CdcorScratch& scratch) {
    double* w = scratch.weights.data();
    double* a = scratch.row_mean_x.data();
    double* b = scratch.row_mean_y.data();

    const double d_i = row_sums[i];
    for (std::size_t k = 0; k < n; ++k) w[k] = kern[i * n + k] / d_i;

    // Weighted row means and, in the same pass, the weighted grand means.
    double grand_x = 0.0, grand_y = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double* dx_j = dx + j * n;
        const double* dy_j = dy + j * n;
        double ax_even = 0.0, ax_odd = 0.0, by_even = 0.0, by_odd = 0.0;
        std::size_t k = 0;
        for (; k + 1 < n; k += 2) {
            ax_even += w[k] * dx_j[k];
            by_even += w[k] * dy_j[k];
            ax_odd += w[k + 1] * dx_j[k + 1];
            by_odd += w[k + 1] * dy_j[k + 1];
        }
        if (k < n) {
            ax_even += w[k] * dx_j[k];
            by_even += w[k] * dy_j[k];
        }
        a[j] = ax_even + ax_odd;
        b[j] = by_even + by_odd;
        grand_x += a[j] * w[j];
        grand_y += b[j] * w[j];
    }

    // Half-centring, so that (D(j,k) - a'_j) - a'_k is the double-centred value.
    const double half_x = grand_x * 0.5, half_y = grand_y * 0.5;
    for (std::size_t j = 0; j < n; ++j) {
        a[j] = a[j] - half_x;
        b[j] = b[j] - half_y;
    }

    // Weighted covariance and variances over the strict lower triangle (each
    // pair counted twice) plus the diagonal in closed form.
    double cov = 0.0, var_x = 0.0, var_y = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double* dx_j = dx + j * n;
        const double* dy_j = dy + j * n;
        const double aj = a[j], bj = b[j];
        double c_even = 0.0, c_odd = 0.0, p_even = 0.0, p_odd = 0.0, q_even = 0.0, q_odd = 0.0;
        std::size_t k = 0;
        for (; k + 1 < j; k += 2) {
            const double hx0 = (dx_j[k] - aj) - a[k], hy0 = (dy_j[k] - bj) - b[k];
            const double hx1 = (dx_j[k + 1] - aj) - a[k + 1], hy1 = (dy_j[k + 1] - bj) - b[k + 1];
            const double wx0 = w[k] * hx0, wx1 = w[k + 1] * hx1;
            c_even += wx0 * hy0;
            p_even += wx0 * hx0;
            q_even += (w[k] * hy0) * hy0;
            c_odd += wx1 * hy1;
            p_odd += wx1 * hx1;
            q_odd += (w[k + 1] * hy1) * hy1;
        }
        if (k < j) {
            const double hx0 = (dx_j[k] - aj) - a[k], hy0 = (dy_j[k] - bj) - b[k];
            const double wx0 = w[k] * hx0;
            c_even += wx0 * hy0;
            p_even += wx0 * hx0;
            q_even += (w[k] * hy0) * hy0;
        }
        const double c_j = c_even + c_odd, p_j = p_even + p_odd, q_j = q_even + q_odd;
        const double gx = aj * (-2.0), gy = bj * (-2.0);
        const double u = gx * w[j];
        cov = cov + ((c_j + c_j) + gy * u) * w[j];
        var_x = var_x + ((p_j + p_j) + gx * u) * w[j];
        var_y = var_y + ((q_j + q_j) + gy * (gy * w[j])) * w[j];
    }

    const double norm = var_x * var_y;
    return norm > 0.0 ? cov / std::sqrt(norm) : 0.0;
}

// Fills local[i] for every observation, in parallel over observations
// (dynamic schedule, chunks of 4). Each value comes from one thread in a fixed
// order, so the result does not depend on the thread count.
inline void local_cdcor_all(const double* dx, const double* dy, const double* kern, const double* row_sums,
                            std::size_t n, int threads, double* local) {
    const int team = team_size_for(threads);
    WorkerFailures failures(team);
    const long long count = static_cast<long long>(n);
#pragma omp parallel num_threads(team)
    {
        const int t = thread_number();
        std::unique_ptr<CdcorScratch> scratch;
        try {
            scratch = std::make_unique<CdcorScratch>(n);
        } catch (...) {
            failures.record_current(t);
        }
#pragma omp barrier
        if (!failures.any()) {
#pragma omp for schedule(dynamic, 4)
            for (long long i = 0; i < count; ++i)
                local[i] = local_cdcor(dx, dy, kern, row_sums, n, static_cast<std::size_t>(i), *scratch);
        }
    }
    failures.rethrow_first();
}

// ===========================================================================
// The test statistic and the bootstrap (see cdcov.h).
//
// The statistic, written out here as in cdcov.h rather than called
// from there, so that the reference does not rest on the code it checks: the
// local covariance of observation a from its sums and kernel row sum d,
// (quad_xy / d^2 - 2 cross_xy / d^3) + quad_x quad_y / d^4, and the weighted
// mean (1/n) sum_a 12 (d_a/n)^4 P_a in ascending a.
inline double local_cdcov(double quad_xy, double cross_xy, double quad_x, double quad_y, double row_sum) {
    const double d2 = row_sum * row_sum;
    const double d3 = row_sum * d2;
    const double d4 = d2 * d2;
    return (quad_xy / d2 - (cross_xy + cross_xy) / d3) + (quad_x * quad_y) / d4;
}

inline double test_statistic(const double* quad_xy, const double* cross_xy, const double* quad_x,
                             const double* quad_y, const double* row_sums, std::size_t n, double* local) {
    const double count = static_cast<double>(n);
    double sum = 0.0;
    for (std::size_t a = 0; a < n; ++a) {
        const double p = local_cdcov(quad_xy[a], cross_xy[a], quad_x[a], quad_y[a], row_sums[a]);
        if (local) local[a] = p;
        const double q = row_sums[a] / count;
        const double g = q * q;
        sum += (g * (g * 12.0)) * p;
    }
    return sum / count;
}
// ===========================================================================

// ---------------------------------------------------------------------------
// The three weighted sums of one row a, with w = row a of the kernel matrix:
//   quad_xy[a]  = sum_c w_c * v_c,        v_c = sum_j w_j * (dx[c][j] * dy[c][j])
//   quad_x[a]   = sum_c t_c,              t_c = u_c * w_c, u_c = sum_j w_j * dx[c][j]
//   cross_xy[a] = sum_c t_c * m[a][c]
// The sums over j are two lanes (even j, odd j; for odd n the last j joins
// the even lane last), combined as (0.0 + even) + odd; the sums over c are
// running sums in ascending c.
// ---------------------------------------------------------------------------

// One row on its own.
inline void weighted_sums_row(const double* dx, const double* dy, const double* kern, const double* m,
                              std::size_t n, std::size_t a, double* quad_xy, double* cross_xy, double* quad_x) {
    const double* w = kern + a * n;
    const double* m_a = m + a * n;
    double sum_xy = 0.0, sum_cross = 0.0, sum_x = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
        const double* dx_c = dx + c * n;
        const double* dy_c = dy + c * n;
        double u_even = 0.0, u_odd = 0.0, v_even = 0.0, v_odd = 0.0;
        std::size_t j = 0;
        for (; j + 1 < n; j += 2) {
            u_even += w[j] * dx_c[j];
            v_even += w[j] * (dx_c[j] * dy_c[j]);
            u_odd += w[j + 1] * dx_c[j + 1];
            v_odd += w[j + 1] * (dx_c[j + 1] * dy_c[j + 1]);
        }
        if (j < n) {
            u_even += w[j] * dx_c[j];
            v_even += w[j] * (dx_c[j] * dy_c[j]);
        }
        const double u = (0.0 + u_even) + u_odd;
        const double v = (0.0 + v_even) + v_odd;
        const double t = u * w[c];
        sum_xy += v * w[c];
        sum_x += t;
        sum_cross += t * m_a[c];
    }
    quad_xy[a] = sum_xy;
    cross_xy[a] = sum_cross;
    quad_x[a] = sum_x;
}

// Four consecutive rows a .. a+3 together: each row c of dx and dy, and each
// product dx[c][j] * dy[c][j], is read once for all four. Same expressions in
// the same order as the single-row path, so the bits are the same.
inline void weighted_sums_row_block(const double* dx, const double* dy, const double* kern, const double* m,
                                    std::size_t n, std::size_t a, double* quad_xy, double* cross_xy,
                                    double* quad_x) {
    constexpr int rows = 4;
    const double* w[rows];
    const double* m_row[rows];
    for (int r = 0; r < rows; ++r) {
        w[r] = kern + (a + r) * n;
        m_row[r] = m + (a + r) * n;
    }
    double sum_xy[rows] = {0.0, 0.0, 0.0, 0.0};
    double sum_cross[rows] = {0.0, 0.0, 0.0, 0.0};
    double sum_x[rows] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t c = 0; c < n; ++c) {
        const double* dx_c = dx + c * n;
        const double* dy_c = dy + c * n;
        double u_lane[rows][2] = {}, v_lane[rows][2] = {};
        std::size_t j = 0;
        for (; j + 1 < n; j += 2) {
            const double x0 = dx_c[j], x1 = dx_c[j + 1];
            const double p0 = x0 * dy_c[j], p1 = x1 * dy_c[j + 1];
            for (int r = 0; r < rows; ++r) {
                u_lane[r][0] += w[r][j] * x0;
                u_lane[r][1] += w[r][j + 1] * x1;
                v_lane[r][0] += w[r][j] * p0;
                v_lane[r][1] += w[r][j + 1] * p1;
            }
        }
        if (j < n) {
            const double x0 = dx_c[j];
            const double p0 = x0 * dy_c[j];
            for (int r = 0; r < rows; ++r) {
                u_lane[r][0] += w[r][j] * x0;
                v_lane[r][0] += w[r][j] * p0;
            }
        }
        for (int r = 0; r < rows; ++r) {
            const double u = (0.0 + u_lane[r][0]) + u_lane[r][1];
            const double v = (0.0 + v_lane[r][0]) + v_lane[r][1];
            const double t = u * w[r][c];
            sum_xy[r] += v * w[r][c];
            sum_x[r] += t;
            sum_cross[r] += t * m_row[r][c];
        }
    }
    for (int r = 0; r < rows; ++r) {
        quad_xy[a + r] = sum_xy[r];
        cross_xy[a + r] = sum_cross[r];
        quad_x[a + r] = sum_x[r];
    }
}

// The three sums for the rows [first_row, last_row): blocks of four while four
// rows remain, then the rest one by one. Writes only those rows' outputs.
inline void weighted_sums_block(const double* dx, const double* dy, const double* kern, const double* m,
                                std::uint64_t n, std::uint64_t first_row, std::uint64_t last_row, double* quad_xy,
                                double* cross_xy, double* quad_x) {
    std::uint64_t a = first_row;
    for (; a + 4 <= last_row; a += 4) weighted_sums_row_block(dx, dy, kern, m, n, a, quad_xy, cross_xy, quad_x);
    for (; a < last_row; ++a) weighted_sums_row(dx, dy, kern, m, n, a, quad_xy, cross_xy, quad_x);
}

// ---------------------------------------------------------------------------
// Y side of the statistic, independent of X: for every row a,
//   m[a][c]   = sum_j dy[c][j] * kern[a][j]  (ascending j, one accumulator)
//   quad_y[a] = sum_c m[a][c] * kern[a][c]   (ascending c)
// ---------------------------------------------------------------------------
inline void dy_kernel_product_rows(const double* dy, const double* kern, std::size_t n, std::size_t first_row,
                                   std::size_t last_row, double* m, double* quad_y) {
    for (std::size_t a = first_row; a < last_row; ++a) {
        const double* w = kern + a * n;
        double* m_a = m + a * n;
        double q = 0.0;
        for (std::size_t c = 0; c < n; ++c) {
            const double* dy_c = dy + c * n;
            double s = 0.0;
            for (std::size_t j = 0; j < n; ++j) s += dy_c[j] * w[j];
            m_a[c] = s;
            q += s * w[c];
        }
        quad_y[a] = q;
    }
}

// The observed sums: region 1 fills m and quad_y with a static division of
// rows (thread t takes q+1 rows if t < n mod T, else q, in thread order);
// region 2 hands blocks of four rows out one at a time.
inline void observed_sums(const double* dx, const double* dy, const double* kern, std::size_t n, int threads,
                          double* m, double* quad_y, double* quad_xy, double* cross_xy, double* quad_x) {
    const int team = team_size_for(threads);
#pragma omp parallel num_threads(team)
    {
        const std::size_t t = static_cast<std::size_t>(thread_number());
        const std::size_t granted = static_cast<std::size_t>(threads_in_team());
        const std::size_t q = n / granted, r = n % granted;
        const std::size_t first = t < r ? t * (q + 1) : r + t * q;
        const std::size_t last = first + (t < r ? q + 1 : q);
        dy_kernel_product_rows(dy, kern, n, first, last, m, quad_y);
    }
    const long long blocks = static_cast<long long>((n + 3) / 4);
#pragma omp parallel num_threads(team)
    {
#pragma omp for schedule(dynamic, 1) nowait
        for (long long b = 0; b < blocks; ++b) {
            const std::uint64_t first = static_cast<std::uint64_t>(b) * 4;
            const std::uint64_t last = first + 4 < n ? first + 4 : n;
            weighted_sums_block(dx, dy, kern, m, n, first, last, quad_xy, cross_xy, quad_x);
        }
    }
}

// Per-thread scratch of the bootstrap: the resampled X distances and the
// three sums of one replicate.
struct BootstrapScratch {
    explicit BootstrapScratch(std::size_t n) : resampled_dx(n * n), quad_xy(n), cross_xy(n), quad_x(n) {}
    std::vector<double> resampled_dx, quad_xy, cross_xy, quad_x;
};

// resampled[r][j] = dx[idx[r]][idx[j]].
inline void resample_distances(const double* dx, const std::int32_t* idx, std::size_t n, double* resampled) {
    for (std::size_t r = 0; r < n; ++r) {
        const double* src = dx + static_cast<std::size_t>(idx[r]) * n;
        double* dst = resampled + r * n;
        for (std::size_t j = 0; j < n; ++j) dst[j] = src[static_cast<std::size_t>(idx[j])];
    }
}

// The statistic of every replicate, one replicate per work item (dynamic
// schedule, one at a time), each computed wholly by one thread.
inline std::vector<double> bootstrap_replicates(std::size_t n, std::size_t replicates, const double* dx,
                                                const double* dy, const double* kern, const double* row_sums,
                                                const double* m, const double* quad_y,
                                                const std::int32_t* indices, int threads) {
    std::vector<double> boot(replicates);
    const int team = team_size_for(threads);
    WorkerFailures failures(team);
    const long long count = static_cast<long long>(replicates);
#pragma omp parallel num_threads(team)
    {
        const int t = thread_number();
        std::unique_ptr<BootstrapScratch> scratch;
        try {
            scratch = std::make_unique<BootstrapScratch>(n);
        } catch (...) {
            failures.record_current(t);
        }
#pragma omp barrier
        if (!failures.any()) {
#pragma omp for schedule(dynamic, 1)
            for (long long s = 0; s < count; ++s) {
                BootstrapScratch& work = *scratch;
                resample_distances(dx, indices + static_cast<std::size_t>(s) * n, n, work.resampled_dx.data());
                weighted_sums_block(work.resampled_dx.data(), dy, kern, m, n, 0, n, work.quad_xy.data(),
                                    work.cross_xy.data(), work.quad_x.data());
                boot[static_cast<std::size_t>(s)] = test_statistic(
                    work.quad_xy.data(), work.cross_xy.data(), work.quad_x.data(), quad_y, row_sums, n, nullptr);
            }
        }
    }
    failures.rethrow_first();
    return boot;
}

// ===========================================================================
// Cross-validation of the conditional density (see bandwidth_cv.h): each
// observation's sums in ascending j, its own observation skipped.
// ===========================================================================

// distance[j] = sum_k (u_ik - u_jk)^2 over the p columns of u (column-major,
// n rows), ascending k; returns the least over j, i itself left out when
// `skip_self`.
inline double squared_distances(const double* u, std::size_t n, std::size_t p, std::size_t i, bool skip_self,
                                double* distance) {
    double nearest = INFINITY;
    for (std::size_t j = 0; j < n; ++j) {
        double e = 0.0;
        for (std::size_t k = 0; k < p; ++k) {
            const double diff = u[k * n + i] - u[k * n + j];
            e += diff * diff;
        }
        distance[j] = e;
        if ((j != i || !skip_self) && e < nearest) nearest = e;
    }
    return nearest;
}

// The 1 + p + n values of bandwidth_cv_criterion(), on one thread.
inline std::vector<double> bandwidth_cv_criterion(const double* u, std::size_t n, std::size_t p,
                                                  const double* phi) {
    const std::size_t width = 1 + p;
    std::vector<double> terms(n * width), distance(n), plain(p);
    for (std::size_t i = 0; i < n; ++i) {
        const double nearest = squared_distances(u, n, p, i, true, distance.data());
        double* out = &terms[i * width];
        for (std::size_t k = 0; k < p; ++k) out[1 + k] = plain[k] = 0.0;
        double sum_wphi = 0.0, sum_w = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const double w = std::exp((distance[j] - nearest) * (-0.5));
            const double wphi = w * phi[i * n + j];
            sum_w += w;
            sum_wphi += wphi;
            for (std::size_t k = 0; k < p; ++k) {
                const double diff = u[k * n + i] - u[k * n + j];
                const double sq = diff * diff;
                out[1 + k] += wphi * sq;
                plain[k] += w * sq;
            }
        }
        out[0] = std::log(sum_wphi) - std::log(sum_w);
        for (std::size_t k = 0; k < p; ++k) out[1 + k] = out[1 + k] / sum_wphi - plain[k] / sum_w;
    }
    std::vector<double> total(width + n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < width; ++c) total[c] += terms[i * width + c];
        total[width + i] = terms[i * width];
    }
    for (std::size_t c = 0; c < width; ++c) total[c] /= static_cast<double>(n);
    return total;
}

// ===========================================================================
// Local linear regression (see local_linear.h): each observation's fit with
// its own loops over j, every sum ascending from 0.0; the weights are
// exp(-s / 2) of the squared scaled distances taken relative to the row's
// least.
// ===========================================================================

// Cholesky solve of the symmetric positive definite `dim` x `dim` matrix a
// (row-major, overwritten by its factor) for the `cols` right-hand sides of
// b (row-major, dim x cols, overwritten by the solution). False when a pivot
// is not positive.
inline bool local_linear_cholesky_solve(double* a, std::size_t dim, double* b, std::size_t cols) {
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

// One observation's fit. `scratch` holds n + dim^2 + dim (m + 2)
// doubles. Writes the fitted values (cols) to `fit`; with `gradient`, also the
// gradient of sum_c (x_ic - fit_c)^2 in log h (kernel_cols values), which
// needs `leave_out`.
inline void local_linear_fit_one(const double* u, std::size_t q, const double* v, std::size_t r, const double* x,
                                 std::size_t m, std::size_t n, double ridge_factor, std::size_t i, bool leave_out,
                                 double* scratch, double* fit, double* gradient) {
    const std::size_t dim = r + 1;
    double* weight = scratch;
    double* moments = weight + n;                   // dim x dim
    double* coefficients = moments + dim * dim;     // dim x m, then solved in place
    double* first_column = coefficients + dim * m;  // dim: g, the solution for e_1
    double* design = first_column + dim;            // dim: a_j
    const double nearest = squared_distances(u, n, q, i, leave_out, weight);
    for (std::size_t e = 0; e < dim * dim; ++e) moments[e] = 0.0;
    for (std::size_t e = 0; e < dim * m; ++e) coefficients[e] = 0.0;
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        if (j == i && leave_out) {
            weight[j] = 0.0;
            continue;
        }
        const double w = std::exp((weight[j] - nearest) * (-0.5));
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
    const double ridge = ridge_factor * total;
    for (std::size_t l = 1; l < dim; ++l) moments[l * dim + l] += ridge;
    // The factor is kept in `moments` for the gradient's second solve.
    const bool solved = local_linear_cholesky_solve(moments, dim, coefficients, m);
    if (!solved) {
        // Not positive definite only through non-finite data: the values say so.
        for (std::size_t c = 0; c < m; ++c) fit[c] = NAN;
        if (gradient)
            for (std::size_t k = 0; k < q; ++k) gradient[k] = NAN;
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
            const double slope_of_fit = leverage * (x[c * n + j] - predicted) - ridge_factor * shrink;
            coefficient += -2.0 * (x[c * n + i] - fit[c]) * slope_of_fit;
        }
        for (std::size_t k = 0; k < q; ++k) {
            const double diff = u[k * n + i] - u[k * n + j];
            gradient[k] += w * (diff * diff) * coefficient;
        }
    }
}

// The criterion's 1 + q + n values of local_linear_cv() (local_linear.h),
// on one thread.
inline std::vector<double> local_linear_cv(const double* u, std::size_t q, const double* v, std::size_t r,
                                           const double* x, std::size_t m, std::size_t n, double ridge) {
    const std::size_t dim = r + 1;
    std::vector<double> scratch(n + dim * dim + dim * (m + 2)), fit(m), gradient(q), out(1 + q + n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        local_linear_fit_one(u, q, v, r, x, m, n, ridge, i, true, scratch.data(), fit.data(), gradient.data());
        double sum = 0.0;
        for (std::size_t c = 0; c < m; ++c) {
            const double e = x[c * n + i] - fit[c];
            sum += e * e;
        }
        out[0] += sum;
        for (std::size_t k = 0; k < q; ++k) out[1 + k] += gradient[k];
        out[1 + q + i] = sum;
    }
    for (std::size_t c = 0; c < 1 + q; ++c) out[c] /= static_cast<double>(n);
    return out;
}

// The fitted values of local_linear_fit() (local_linear.h), on one thread.
inline std::vector<double> local_linear_fit(const double* u, std::size_t q, const double* v, std::size_t r,
                                            const double* x, std::size_t m, std::size_t n, double ridge,
                                            bool leave_out) {
    const std::size_t dim = r + 1;
    std::vector<double> scratch(n + dim * dim + dim * (m + 2)), fit(m), fitted(n * m);
    for (std::size_t i = 0; i < n; ++i) {
        local_linear_fit_one(u, q, v, r, x, m, n, ridge, i, leave_out, scratch.data(), fit.data(), nullptr);
        for (std::size_t c = 0; c < m; ++c) fitted[c * n + i] = fit[c];
    }
    return fitted;
}

}  // namespace literal
}  // namespace tavik
