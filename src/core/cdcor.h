// Local conditional distance correlation: for observation i, the distance
// correlation of X and Y with every observation weighted by row i of the
// kernel matrix, normalised to sum to one.
//
// Rounding is fixed by the literal kernel (literal::local_cdcor): the inner
// sums over k run as two interleaved partial sums (even k and odd k, each
// ascending from 0.0) added at the end; every other sum runs in ascending
// index into one accumulator. The macro-kernels used here (kernels/correlation.inc) compute a
// block of observations at once, one observation per vector lane, with those
// same sums.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "dispatch.h"
#include "parallel.h"
#include "small_weights.h"

namespace tavik {

// The lane blocks of one work item of local_cdcor_all() for a team of
// `team`: as many as the macro-kernel takes together, fewer when that would
// leave a thread with fewer than four items.
// The team of local_cdcor_all(): its work is about 10 n^3 operations (the
// weighted row means and the three centred sums of every observation).
inline int correlation_team(std::size_t n, int threads) {
    return team_size_for(threads,
                         10.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n));
}

inline std::size_t correlation_group(std::size_t n, int team, const MacroKernels& simd) {
    const std::size_t lanes = simd.correlation.lanes;
    const std::size_t lane_blocks = (n + lanes - 1) / lanes;
    const std::size_t wanted = 4 * static_cast<std::size_t>(team);
    std::size_t group = (lane_blocks + wanted - 1) / wanted;
    if (group > simd.correlation.group_blocks) group = simd.correlation.group_blocks;
    if (group < 1) group = 1;
    return group;
}

// Fills local[i] for every observation, in parallel over work items of a few
// lane blocks of observations (dynamic schedule, one item at a time; the
// blocks per item from correlation_group()). Each value comes from one thread in a
// fixed order, whichever item holds it, so the result depends neither on the
// thread count nor on the grouping. `simd` is the kernel set: the
// package leaves the default, the one chosen for this processor; the C++ test
// and the benchmark pass each set.
inline void local_cdcor_all(const double* dx, const double* dy, const double* kern, const double* row_sums,
                            std::size_t n, int threads, double* local, const MacroKernels& simd = macro_kernels(),
                            InterruptSignal& interrupt = InterruptSignal::none()) {
    const int team = correlation_team(n, threads);
    const std::size_t group = correlation_group(n, team, simd);
    const std::size_t per_item = group * simd.correlation.lanes;
    const long long items = static_cast<long long>((n + per_item - 1) / per_item);
    const SmallWeights small = small_weights_for(dx, dy, kern, n);
    run_team<PanelBuffer>(
        team, interrupt,
        [&](int t, PanelBuffer& scratch) {
#pragma omp for schedule(dynamic, 1)
            for (long long b = 0; b < items; ++b) {
                if (interrupt.stop_requested(t)) continue;
                simd.correlation.local_cdcor_lanes(dx, dy, kern, row_sums, n,
                                                   static_cast<std::size_t>(b) * per_item, group, local,
                                                   scratch.data(), small);
            }
        },
        group * simd.correlation.correlation_scratch_size(n));
}

// The exact local values of the observations `wanted` (ascending) into
// local[i], each computed in the lane block that local_cdcor_all() computes
// it in (so its bits are that method's), the blocks shared among a team.
inline void exact_correlations(const double* dx, const double* dy, const double* kern, const double* row_sums,
                               std::size_t n, const std::vector<std::size_t>& wanted, int threads, double* local,
                               const MacroKernels& simd = macro_kernels(),
                               InterruptSignal& interrupt = InterruptSignal::none()) {
    if (wanted.empty()) return;
    const std::size_t lanes = simd.correlation.lanes;
    std::vector<std::size_t> blocks;
    for (const std::size_t i : wanted)
        if (blocks.empty() || blocks.back() != i / lanes) blocks.push_back(i / lanes);
    std::vector<double> values(n);
    const SmallWeights small = small_weights_for(dx, dy, kern, n);
    const long long count = static_cast<long long>(blocks.size());
    const double nd = static_cast<double>(n);
    run_team<PanelBuffer>(
        team_size_for(threads, 10.0 * nd * nd * static_cast<double>(lanes * blocks.size())), interrupt,
        [&](int t, PanelBuffer& scratch) {
#pragma omp for schedule(dynamic, 1)
            for (long long b = 0; b < count; ++b) {
                if (interrupt.stop_requested(t)) continue;
                simd.correlation.local_cdcor_lanes(dx, dy, kern, row_sums, n,
                                                   blocks[static_cast<std::size_t>(b)] * lanes, 1, values.data(),
                                                   scratch.data(), small);
            }
        },
        simd.correlation.correlation_scratch_size(n));
    for (const std::size_t i : wanted) local[i] = values[i];
}

}  // namespace tavik
