// Local conditional distance correlation: for observation i, the distance
// correlation of X and Y with every observation weighted by row i of the
// kernel matrix, normalised to sum to one.
//
// Rounding is fixed: the inner sums over k run as two interleaved partial
// sums (even k and odd k, each ascending from 0.0) added at the end; every
// other sum runs in ascending index into one accumulator.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "parallel.h"

namespace tavik {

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

}  // namespace tavik
