// The conditional independence test: kernel-weighted conditional distance
// covariance at every observation, its weighted mean, and the local bootstrap.
//
// Square matrices are n * n doubles, row by row. Every sum runs in a fixed
// order (stated at each loop), so every result is the same bit for bit for
// any thread count and any division of the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernels.h"
#include "parallel.h"

namespace tavik {

// ---------------------------------------------------------------------------
// The three weighted sums of one row a, with w = row a of the kernel matrix:
//   quad_xy[a]  = sum_c w_c * v_c,        v_c = sum_j w_j * (dx[c][j] * dy[c][j])
//   quad_x[a]   = sum_c t_c,              t_c = u_c * w_c, u_c = sum_j w_j * dx[c][j]
//   cross_xy[a] = sum_c t_c * m[a][c]
// The sums over j are two lanes (even j, odd j; for odd n the last j joins
// the even lane last), combined as (0.0 + even) + odd; the sums over c are
// running sums in ascending c.
//
// Y side of the statistic, independent of X: for every row a,
//   m[a][c]   = sum_j dy[c][j] * kern[a][j]  (ascending j, one accumulator)
//   quad_y[a] = sum_c m[a][c] * kern[a][c]   (ascending c)
//
// literal.h holds these sums as plain loops; the kernels used here
// (kernels.h) compute them as blocked matrix products with the same rounding.
// ---------------------------------------------------------------------------

// Local covariance of one observation from its sums and kernel row sum.
inline double local_cdcov(double quad_xy, double cross_xy, double quad_x, double quad_y, double row_sum) {
    const double d2 = row_sum * row_sum;
    const double d3 = row_sum * d2;
    const double d4 = d2 * d2;
    return (quad_xy / d2 - (cross_xy + cross_xy) / d3) + (quad_x * quad_y) / d4;
}

// Weighted mean of the local values: (1/n) sum_a 12 (d_a/n)^4 P_a, ascending a.
// When `local` is given, the local values are stored there as well.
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

// The observed sums. Region 1 packs dy into the product panel and fills m and
// quad_y; region 2 packs dx and dx * dy into the sums panels and fills the
// three weighted sums. In both, the work items are blocks of `row_block`
// rows handed out one at a time; every row's results come from one thread in
// a fixed order. Each region's panels live only for that region. `ks` is the
// kernel set, as for local_cdcor_all.
inline void observed_sums(const double* dx, const double* dy, const double* kern, std::size_t n, int threads,
                          double* m, double* quad_y, double* quad_xy, double* cross_xy, double* quad_x,
                          const KernelSet& ks = kernels(), InterruptSignal& interrupt = InterruptSignal::none()) {
    const int team = team_size_for(threads);
    const std::size_t row_block = ks.row_block;
    const long long row_blocks = static_cast<long long>((n + row_block - 1) / row_block);
    {
        KernelBuffer panel(ks.product_panel_size(n));
        const long long panel_blocks = static_cast<long long>(ks.product_panel_blocks(n));
        run_team<KernelBuffer>(
            team, interrupt,
            [&](int t, KernelBuffer& scratch) {
#pragma omp for schedule(dynamic, 4)
                for (long long b = 0; b < panel_blocks; ++b) {
                    if (interrupt.stop_requested(t)) continue;
                    ks.pack_product_panel(dy, n, static_cast<std::size_t>(b), static_cast<std::size_t>(b) + 1,
                                          panel.data());
                }
#pragma omp for schedule(dynamic, 1) nowait
                for (long long item = 0; item < row_blocks; ++item) {
                    if (interrupt.stop_requested(t)) continue;
                    const std::size_t first = static_cast<std::size_t>(item) * row_block;
                    const std::size_t last = first + row_block < n ? first + row_block : n;
                    ks.dy_kernel_products(panel.data(), kern, n, first, last, m, quad_y, scratch.data());
                }
            },
            ks.product_scratch_size(n));
    }
    {
        KernelBuffer x_panel(ks.sums_panel_size(n)), xy_panel(ks.sums_panel_size(n));
        const long long panel_blocks = static_cast<long long>(ks.sums_panel_blocks(n));
        run_team<KernelBuffer>(
            team, interrupt,
            [&](int t, KernelBuffer& scratch) {
#pragma omp for schedule(dynamic, 4)
                for (long long b = 0; b < panel_blocks; ++b) {
                    if (interrupt.stop_requested(t)) continue;
                    ks.pack_sums_panels(dx, dy, nullptr, n, static_cast<std::size_t>(b),
                                        static_cast<std::size_t>(b) + 1, x_panel.data(), xy_panel.data());
                }
#pragma omp for schedule(dynamic, 1) nowait
                for (long long item = 0; item < row_blocks; ++item) {
                    if (interrupt.stop_requested(t)) continue;
                    const std::size_t first = static_cast<std::size_t>(item) * row_block;
                    const std::size_t last = first + row_block < n ? first + row_block : n;
                    ks.weighted_sums(x_panel.data(), xy_panel.data(), kern, m, n, first, last, quad_xy, cross_xy,
                                     quad_x, scratch.data());
                }
            },
            ks.sums_scratch_size(n));
    }
}

// ---------------------------------------------------------------------------
// Local bootstrap.
// ---------------------------------------------------------------------------

// Draws, observation by observation and within it replicate by replicate,
// the index that replaces observation v in replicate s: the first position
// whose running kernel-row sum exceeds uniform() * (row sum), or n - 1 if
// none does. `uniform` is called exactly n * replicates times, in that order,
// on the calling thread. Index [s][v] is at s * n + v. `interrupt` is asked
// (as thread 0) before every observation and every 4096 draws, and a stop it
// requests is raised as Interrupted.
template <class Uniform>
std::vector<std::int32_t> draw_bootstrap_indices(const double* kern, std::size_t n, std::size_t replicates,
                                                 Uniform&& uniform,
                                                 InterruptSignal& interrupt = InterruptSignal::none()) {
    std::vector<std::int32_t> indices(n * replicates);
    if (n == 0) return indices;
    std::vector<double> cumulative(n);
    for (std::size_t v = 0; v < n; ++v) {
        if (interrupt.stop_requested(0)) interrupt.throw_if_stopped();
        const double* row = kern + v * n;
        double running = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            running += row[j];
            cumulative[j] = running;
        }
        const double total = cumulative[n - 1];
        for (std::size_t s = 0; s < replicates; ++s) {
            if ((s & 4095) == 4095 && interrupt.stop_requested(0)) interrupt.throw_if_stopped();
            const double u = uniform() * total;
            // Upper-bound bisection; a comparison with NaN is "not greater".
            std::size_t first = 0, len = n;
            while (len > 0) {
                const std::size_t half = len / 2;
                if (cumulative[first + half] > u) {
                    len = half;
                } else {
                    first = first + half + 1;
                    len = len - half - 1;
                }
            }
            const std::size_t k = first >= n ? n - 1 : first;
            indices[s * n + v] = static_cast<std::int32_t>(k);
        }
    }
    return indices;
}

// Per-thread scratch of the bootstrap: the packed panels of the resampled X
// distances (2 n^2 doubles and a little padding), the kernels' buffers and
// the three sums of one replicate.
struct BootstrapScratch {
    BootstrapScratch(const KernelSet& ks, std::size_t n)
        : x_panel(ks.sums_panel_size(n)),
          xy_panel(ks.sums_panel_size(n)),
          buffers(ks.sums_scratch_size(n)),
          quad_xy(n),
          cross_xy(n),
          quad_x(n) {}
    KernelBuffer x_panel, xy_panel, buffers;
    std::vector<double> quad_xy, cross_xy, quad_x;
};

// The statistic of every replicate, one replicate per work item (dynamic
// schedule, one at a time), each computed wholly by one thread: the
// resampled dx[idx[r]][idx[j]] is gathered straight into the panels, then
// the three sums and the statistic follow. `ks` as for observed_sums.
inline std::vector<double> bootstrap_replicates(std::size_t n, std::size_t replicates, const double* dx,
                                                const double* dy, const double* kern, const double* row_sums,
                                                const double* m, const double* quad_y,
                                                const std::int32_t* indices, int threads,
                                                const KernelSet& ks = kernels(),
                                                InterruptSignal& interrupt = InterruptSignal::none()) {
    std::vector<double> boot(replicates);
    const long long count = static_cast<long long>(replicates);
    const std::size_t panel_blocks = ks.sums_panel_blocks(n);
    run_team<BootstrapScratch>(
        team_size_for(threads), interrupt,
        [&](int t, BootstrapScratch& work) {
#pragma omp for schedule(dynamic, 1)
            for (long long s = 0; s < count; ++s) {
                if (interrupt.stop_requested(t)) continue;
                ks.pack_sums_panels(dx, dy, indices + static_cast<std::size_t>(s) * n, n, 0, panel_blocks,
                                    work.x_panel.data(), work.xy_panel.data());
                ks.weighted_sums(work.x_panel.data(), work.xy_panel.data(), kern, m, n, 0, n, work.quad_xy.data(),
                                 work.cross_xy.data(), work.quad_x.data(), work.buffers.data());
                boot[static_cast<std::size_t>(s)] =
                    test_statistic(work.quad_xy.data(), work.cross_xy.data(), work.quad_x.data(), quad_y,
                                   row_sums, n, nullptr);
                interrupt.item_done();
            }
        },
        ks, n);
    return boot;
}

}  // namespace tavik
