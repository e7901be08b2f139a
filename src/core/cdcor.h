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

#include <algorithm>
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

namespace cdcor_detail {

// local[i] for the first `rows` rows of `kern` (n columns; rows <= n, a whole
// number of lane blocks unless it is n) and their row sums, on a team of
// `team`, in work items of a few lane blocks (dynamic schedule, one item at
// a time; the blocks per item from correlation_group()). `small` is that of
// the whole kernel (small_weights_for()), whichever rows are given.
inline void correlation_rows(const double* dx, const double* dy, const double* kern, const double* row_sums,
                             std::size_t n, std::size_t rows, int team, double* local, const SmallWeights& small,
                             const MacroKernels& simd, InterruptSignal& interrupt) {
    const std::size_t lanes = simd.correlation.lanes;
    const std::size_t group = correlation_group(rows, team, simd), per_item = group * lanes;
    const long long items = static_cast<long long>((rows + per_item - 1) / per_item);
    run_team<PanelBuffer>(
        team, interrupt,
        [&](int t, PanelBuffer& scratch) {
#pragma omp for schedule(dynamic, 1)
            for (long long b = 0; b < items; ++b) {
                if (interrupt.stop_requested(t)) continue;
                // (No block past the rows given.)
                const std::size_t first = static_cast<std::size_t>(b) * per_item;
                const std::size_t blocks = std::min(group, (rows - first + lanes - 1) / lanes);
                simd.correlation.local_cdcor_lanes(dx, dy, kern, row_sums, n, first, blocks, local,
                                                   scratch.data(), small);
            }
        },
        group * simd.correlation.correlation_scratch_size(n));
}

}  // namespace cdcor_detail

// Fills local[i] for every observation, in parallel over work items of a few
// lane blocks of observations. Each value comes from one thread in a fixed
// order, whichever item holds it, so the result depends neither on the
// thread count nor on the grouping. `simd` is the kernel set: the package
// leaves the default, the one chosen for this processor; the C++ test and
// the benchmark pass each set.
inline void local_cdcor_all(const double* dx, const double* dy, const double* kern, const double* row_sums,
                            std::size_t n, int threads, double* local, const MacroKernels& simd = macro_kernels(),
                            InterruptSignal& interrupt = InterruptSignal::none()) {
    cdcor_detail::correlation_rows(dx, dy, kern, row_sums, n, n, correlation_team(n, threads), local,
                                   small_weights_for(dx, dy, kern, n), simd, interrupt);
}

// The exact local values of the observations `wanted` into local[i], bit
// for bit what local_cdcor_all() gives them: their kernel rows and row
// sums are packed into lane blocks of their own (each lane's value depends
// on its own row alone), padded with copies of the last.
inline void exact_correlations(const double* dx, const double* dy, const double* kern, const double* row_sums,
                               std::size_t n, const std::vector<std::size_t>& wanted, int threads, double* local,
                               const MacroKernels& simd = macro_kernels(),
                               InterruptSignal& interrupt = InterruptSignal::none()) {
    if (wanted.empty()) return;
    const std::size_t lanes = simd.correlation.lanes, m = wanted.size();
    const std::size_t rows = std::min(n, (m + lanes - 1) / lanes * lanes);
    std::vector<double> packed(rows * n), packed_sums(rows), values(n);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t i = wanted[std::min(r, m - 1)];
        std::copy(kern + i * n, kern + (i + 1) * n, packed.begin() + static_cast<std::ptrdiff_t>(r * n));
        packed_sums[r] = row_sums[i];
    }
    const double nd = static_cast<double>(n);
    const int team = team_size_for(threads, 10.0 * nd * nd * static_cast<double>(rows));
    cdcor_detail::correlation_rows(dx, dy, packed.data(), packed_sums.data(), n, rows, team, values.data(),
                                   small_weights_for(dx, dy, kern, n), simd, interrupt);
    for (std::size_t r = 0; r < m; ++r) local[wanted[r]] = values[r];
}

}  // namespace tavik
