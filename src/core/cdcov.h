// The conditional independence test: kernel-weighted conditional distance
// covariance at every observation, its weighted mean, and the local bootstrap.
//
// Square matrices are n * n doubles, row by row. Every sum runs in a fixed
// order (stated at each loop), so every result is the same bit for bit for
// any thread count and any division of the rows.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "early_stop.h"
#include "dispatch.h"
#include "panel_region.h"
#include "parallel.h"
#include "small_weights.h"

namespace tavik {

// The sums of the statistic (quad_xy, cross_xy and quad_x of each row a from
// the X side, m (the Y-side products, y_products) and quad_y from the Y
// side) and the order of every sum that
// fixes their rounding are written out once, as plain loops, in
// reference/literal.h; the macro-kernels used here (kernels/products.inc and
// kernels/weighted_sums.inc) compute them as blocked matrix products with
// the same rounding.

// Local covariance of one observation from its sums and kernel row sum.
inline double local_cdcov(double quad_xy, double cross_xy, double quad_x, double quad_y, double row_sum) {
    const double d2 = row_sum * row_sum;
    const double d3 = row_sum * d2;
    const double d4 = d2 * d2;
    return (quad_xy / d2 - (cross_xy + cross_xy) / d3) + (quad_x * quad_y) / d4;
}

// A bound on the rounding error of local_cdcov() from the magnitudes of its
// three terms. Every sum that makes a local value adds terms of one sign
// (distances and kernel weights are not negative), so each comes out with
// a relative error of at most gamma_k = k u / (1 - k u), u = 2^-53, k the
// longest chain of roundings behind it, whatever the order of the sums:
// about 2n for the sums over pairs, 4n for quad_x * quad_y, 4n for the
// fourth power of the row sum; 8n + 16 covers the three terms and the two
// operations that join them. Where the terms cancel to less than this
// (neighbours whose weights are below about 1e-16 of the observation's own),
// the value left is rounding error, not a covariance. Not finite where the
// value is not.
inline double local_cdcov_bound(double quad_xy, double cross_xy, double quad_x, double quad_y, double row_sum,
                                std::size_t n) {
    const double d2 = row_sum * row_sum;
    const double d3 = row_sum * d2;
    const double d4 = d2 * d2;
    const double magnitude =
        (std::fabs(quad_xy) / d2 + std::fabs(cross_xy + cross_xy) / d3) + std::fabs(quad_x * quad_y) / d4;
    const double roundings = 8.0 * static_cast<double>(n) + 16.0;
    const double unit = 0x1p-53;
    // Rounded up by the factor (1 + 4u), for the roundings of this bound.
    return magnitude * (roundings * unit / (1.0 - roundings * unit)) * (1.0 + 4.0 * unit);
}

// The constant factor of the statistic's weights, 12 (d_a/n)^4.
constexpr double kStatisticFactor = 12.0;

// Weighted mean of the local values: (1/n) sum_a 12 (d_a/n)^4 P_a, ascending a,
// or, with `weights`, (1/n) sum_a weights[a] P_a in the same order. When
// `local` is given, the local values are stored there as well.
// The weight of local value a in the statistic: weights[a] where given,
// otherwise 12 (d_a/n)^4, the quotient formed once and squared.
inline double statistic_weight(const double* row_sums, std::size_t a, double count, const double* weights) {
    if (weights) return weights[a];
    const double q = row_sums[a] / count;
    const double g = q * q;
    return g * (g * kStatisticFactor);
}

inline double test_statistic(const double* quad_xy, const double* cross_xy, const double* quad_x,
                             const double* quad_y, const double* row_sums, std::size_t n, double* local,
                             const double* weights = nullptr) {
    const double count = static_cast<double>(n);
    double sum = 0.0;
    for (std::size_t a = 0; a < n; ++a) {
        const double local_value = local_cdcov(quad_xy[a], cross_xy[a], quad_x[a], quad_y[a], row_sums[a]);
        if (local) local[a] = local_value;
        sum += statistic_weight(row_sums, a, count, weights) * local_value;
    }
    return sum / count;
}

// The rounding bounds of the local values `local` (from test_statistic(),
// of the same sums; local_cdcov_bound()) into `bounds`, and the bound of the
// statistic itself, returned. statistic_bound_of() forms the latter from any
// local bounds: (1/n) sum_a |w_a| (bound_a + gamma |P_a|), the weights w_a
// as in test_statistic() and gamma covering the weights' roundings and the
// sum's.
inline double statistic_bound_of(const double* bounds, const double* local, const double* row_sums, std::size_t n,
                                 const double* weights = nullptr) {
    const double count = static_cast<double>(n);
    const double roundings = 5.0 * count + 16.0;
    const double unit = 0x1p-53;
    const double gamma = roundings * unit / (1.0 - roundings * unit);
    double sum = 0.0;
    for (std::size_t a = 0; a < n; ++a)
        sum +=
            std::fabs(statistic_weight(row_sums, a, count, weights)) * (bounds[a] + gamma * std::fabs(local[a]));
    return sum / count * (1.0 + gamma);
}

inline double test_statistic_bound(const double* quad_xy, const double* cross_xy, const double* quad_x,
                                   const double* quad_y, const double* row_sums, const double* local,
                                   std::size_t n, double* bounds, const double* weights = nullptr) {
    for (std::size_t a = 0; a < n; ++a)
        bounds[a] = local_cdcov_bound(quad_xy[a], cross_xy[a], quad_x[a], quad_y[a], row_sums[a], n);
    return statistic_bound_of(bounds, local, row_sums, n, weights);
}

// The observed sums, in two regions. y_side_products() packs dy into the
// product panel and fills y_products and quad_y, which every replicate shares;
// x_side_sums() packs dx and dx * dy into the sums panels and fills the three
// weighted sums of the observed statistic. Each packs its panel, then
// computes blocks of `row_block` rows (pack_then_compute, panel_region.h);
// every row's results come from one thread in a fixed order. Each region's
// panels live only for that region. `simd` is the kernel set, as for
// local_cdcor_all.
inline void y_side_products(const double* dy, const double* kern, std::size_t n, int threads, double* y_products,
                            double* quad_y, const MacroKernels& simd = macro_kernels(),
                            InterruptSignal& interrupt = InterruptSignal::none()) {
    const ProductKernels& products = simd.products;
    // (The products' panel holds entries of dy alone.)
    const SmallWeights small = small_weights_for(dy, dy, kern, n);
    PanelBuffer panel(products.product_panel_size(n));
    // Work: a multiply and an add for each of the n^3 terms of y_products.
    run_team<PanelBuffer>(
        team_size_for(threads, 2.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n)),
        interrupt,
        [&](int t, PanelBuffer& scratch) {
            pack_then_compute(
                t, interrupt, products.product_panel_blocks(n), n, simd.row_block, false,
                [&](std::size_t b) { products.pack_product_panel(dy, n, b, b + 1, panel.data()); },
                [&](std::size_t first, std::size_t last) {
                    products.dy_kernel_products(panel.data(), kern, n, first, last, y_products, quad_y,
                                                scratch.data(), small);
                });
        },
        products.product_scratch_size(n));
}

inline void x_side_sums(const double* dx, const double* dy, const double* kern, const double* y_products,
                        std::size_t n, int threads, double* quad_xy, double* cross_xy, double* quad_x,
                        const MacroKernels& simd = macro_kernels(),
                        InterruptSignal& interrupt = InterruptSignal::none()) {
    const SumsKernels& sums = simd.sums;
    const SmallWeights small = small_weights_for(dx, dy, kern, n);
    PanelBuffer x_panel(sums.sums_panel_size(n)), xy_panel(sums.sums_panel_size(n));
    // Work: two sums over n^3 terms, a multiply and an add each.
    run_team<PanelBuffer>(
        team_size_for(threads, 4.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n)),
        interrupt,
        [&](int t, PanelBuffer& scratch) {
            pack_then_compute(
                t, interrupt, sums.sums_panel_blocks(n), n, simd.row_block, false,
                [&](std::size_t b) {
                    sums.pack_sums_panels(dx, dy, nullptr, n, b, b + 1, x_panel.data(), xy_panel.data());
                },
                [&](std::size_t first, std::size_t last) {
                    sums.weighted_sums(x_panel.data(), xy_panel.data(), kern, y_products, n, first, last, quad_xy,
                                       cross_xy, quad_x, scratch.data(), small);
                });
        },
        sums.sums_scratch_size(n));
}

inline void observed_sums(const double* dx, const double* dy, const double* kern, std::size_t n, int threads,
                          double* y_products, double* quad_y, double* quad_xy, double* cross_xy, double* quad_x,
                          const MacroKernels& simd = macro_kernels(),
                          InterruptSignal& interrupt = InterruptSignal::none()) {
    y_side_products(dy, kern, n, threads, y_products, quad_y, simd, interrupt);
    x_side_sums(dx, dy, kern, y_products, n, threads, quad_xy, cross_xy, quad_x, simd, interrupt);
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
    BootstrapScratch(const MacroKernels& simd, std::size_t n)
        : x_panel(simd.sums.sums_panel_size(n)),
          xy_panel(simd.sums.sums_panel_size(n)),
          buffers(simd.sums.sums_scratch_size(n)),
          quad_xy(n),
          cross_xy(n),
          quad_x(n) {}
    PanelBuffer x_panel, xy_panel, buffers;
    std::vector<double> quad_xy, cross_xy, quad_x;
};

// How the bootstrap shares its work among the threads. Both give the same
// bits: each replicate's sums of each row come from the same arithmetic
// whichever thread computes them, and its statistic from one thread.
enum class BootstrapSchedule {
    automatic,             // per_thread while its scratch fits the budget, else shared_panels
    replicate_per_thread,  // one replicate per work item, each thread with panels of its own
    shared_panels,         // one replicate at a time, all threads on its panel blocks and rows
};

// The memory one replicate works in: its two packed panels (2 n^2 doubles
// and a little padding), the kernels' buffers and its three sums.
inline double bootstrap_scratch_bytes(const MacroKernels& simd, std::size_t n) {
    const double count = 2.0 * static_cast<double>(simd.sums.sums_panel_size(n)) +
                         static_cast<double>(simd.sums.sums_scratch_size(n)) + 3.0 * static_cast<double>(n);
    return count * static_cast<double>(sizeof(double));
}

// The most the bootstrap's panels may take together: 32 n^2 bytes and
// 128 MiB. With dx, dy, the kernel weights and y_products (32 n^2 bytes) the test
// then stays within 64 n^2 bytes and 128 MiB, whatever the thread count.
inline double bootstrap_memory_budget(std::size_t n) {
    const double n2 = static_cast<double>(n) * static_cast<double>(n);
    return 32.0 * n2 + 128.0 * 1024.0 * 1024.0;
}

// The team of bootstrap_replicates(): the work of each replicate is that of
// the X-side sums, 4 n^3 operations.
inline int bootstrap_team(std::size_t n, std::size_t replicates, int threads) {
    return team_size_for(threads, 4.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n) *
                                      static_cast<double>(replicates));
}

// One replicate per thread while a team's worth of scratch fits the budget,
// or with one thread; otherwise all threads share one replicate's panels.
inline BootstrapSchedule choose_bootstrap_schedule(int team, const MacroKernels& simd, std::size_t n) {
    if (team <= 1) return BootstrapSchedule::replicate_per_thread;
    return static_cast<double>(team) * bootstrap_scratch_bytes(simd, n) <= bootstrap_memory_budget(n)
               ? BootstrapSchedule::replicate_per_thread
               : BootstrapSchedule::shared_panels;
}

// The statistic of every replicate. One replicate per thread: each work item
// (dynamic schedule, one at a time) is a replicate computed wholly by one
// thread; the resampled dx[idx[r]][idx[j]] is gathered straight into the
// thread's panels, then the three sums and the statistic follow. Shared
// panels: the replicates run one after the other, the team first gathering
// the panel blocks, then computing the sums of blocks of rows, then one
// thread the statistic. `simd` as for observed_sums; `schedule` is left
// automatic except by the tests, which run both. With `stop`, replicates are
// skipped once it is settled (early_stop.h); the values of those it used
// are the same as without it, and those past it are unspecified.
inline std::vector<double> bootstrap_replicates(std::size_t n, std::size_t replicates, const double* dx,
                                                const double* dy, const double* kern, const double* row_sums,
                                                const double* y_products, const double* quad_y,
                                                const std::int32_t* indices, int threads,
                                                const MacroKernels& simd = macro_kernels(),
                                                InterruptSignal& interrupt = InterruptSignal::none(),
                                                BootstrapSchedule schedule = BootstrapSchedule::automatic,
                                                SequentialStop* stop = nullptr, const double* weights = nullptr) {
    std::vector<double> boot(replicates);
    // Every resample's panels hold entries of dx and products of entries of
    // dx and dy, which the check of the whole matrices covers.
    const SmallWeights small = small_weights_for(dx, dy, kern, n);
    const long long count = static_cast<long long>(replicates);
    const std::size_t panel_blocks = simd.sums.sums_panel_blocks(n);
    const int team = bootstrap_team(n, replicates, threads);
    if (schedule == BootstrapSchedule::automatic) schedule = choose_bootstrap_schedule(team, simd, n);
    if (schedule == BootstrapSchedule::replicate_per_thread) {
        run_team<BootstrapScratch>(
            team, interrupt,
            [&](int t, BootstrapScratch& work) {
#pragma omp for schedule(dynamic, 1)
                for (long long s = 0; s < count; ++s) {
                    if (interrupt.stop_requested(t) || (stop && stop->settled())) continue;
                    // A block of panels, then a block of rows, at a time, the
                    // stop asked for between them: a replicate takes seconds
                    // at large n, and an interrupt must not wait for it.
                    const std::int32_t* idx = indices + static_cast<std::size_t>(s) * n;
                    for (std::size_t b = 0; b < panel_blocks && !interrupt.stop_requested(t); ++b)
                        simd.sums.pack_sums_panels(dx, dy, idx, n, b, b + 1, work.x_panel.data(),
                                                   work.xy_panel.data());
                    for (std::size_t first = 0; first < n && !interrupt.stop_requested(t);
                         first += simd.row_block)
                        simd.sums.weighted_sums(work.x_panel.data(), work.xy_panel.data(), kern, y_products, n,
                                                first, first + simd.row_block < n ? first + simd.row_block : n,
                                                work.quad_xy.data(), work.cross_xy.data(), work.quad_x.data(),
                                                work.buffers.data(), small);
                    if (interrupt.stop_requested(t)) continue;
                    const double value =
                        test_statistic(work.quad_xy.data(), work.cross_xy.data(), work.quad_x.data(), quad_y,
                                       row_sums, n, nullptr, weights);
                    boot[static_cast<std::size_t>(s)] = value;
                    if (stop) stop->finished(static_cast<std::size_t>(s), value);
                    interrupt.item_done();
                }
            },
            simd, n);
        return boot;
    }

    // Shared panels. Blocks of rows small enough for every thread to get a
    // few (any division gives the same bits), at most the kernels' row block.
    PanelBuffer x_panel(simd.sums.sums_panel_size(n)), xy_panel(simd.sums.sums_panel_size(n));
    std::vector<double> quad_xy(n), cross_xy(n), quad_x(n);
    std::size_t rows = (n + 4 * static_cast<std::size_t>(team) - 1) / (4 * static_cast<std::size_t>(team));
    rows = (rows + 3) / 4 * 4;
    if (rows > simd.row_block) rows = simd.row_block;
    run_team<PanelBuffer>(
        team, interrupt,
        [&](int t, PanelBuffer& buffers) {
            // Every thread meets every loop of every replicate (OpenMP
            // requires it); after an interrupt the work items are skipped.
            // The row loop ends with a barrier: the statistic reads every
            // row's sums.
            for (long long s = 0; s < count; ++s) {
                const std::int32_t* idx = indices + static_cast<std::size_t>(s) * n;
                pack_then_compute(
                    t, interrupt, panel_blocks, n, rows, true,
                    [&](std::size_t b) {
                        simd.sums.pack_sums_panels(dx, dy, idx, n, b, b + 1, x_panel.data(), xy_panel.data());
                    },
                    [&](std::size_t first, std::size_t last) {
                        simd.sums.weighted_sums(x_panel.data(), xy_panel.data(), kern, y_products, n, first, last,
                                                quad_xy.data(), cross_xy.data(), quad_x.data(), buffers.data(),
                                                small);
                    });
            // The next replicate's sums are written only after the
            // barrier that ends its gathering, so no wait is needed here.
#pragma omp single nowait
                {
                    if (!interrupt.stop_requested(t)) {
                        const double value = test_statistic(quad_xy.data(), cross_xy.data(), quad_x.data(),
                                                            quad_y, row_sums, n, nullptr, weights);
                        boot[static_cast<std::size_t>(s)] = value;
                        if (stop) stop->finished(static_cast<std::size_t>(s), value);
                        interrupt.item_done();
                    }
                }
                // With early stopping, every thread waits for the verdict on
                // this replicate, so that all leave the loop together.
                if (stop) {
#pragma omp barrier
                    if (stop->settled()) break;
                }
            }
        },
        simd.sums.sums_scratch_size(n));
    return boot;
}

}  // namespace tavik
