// The memory a computation needs, in bytes, for the check that the R code
// makes before it starts one (R/memory.R asks for it through the glue). It
// is worked out here, next to the code that allocates, from the same size
// functions and the same choice of bootstrap schedule, so that the check and
// the arrays it stands for cannot drift apart.
//
// The figure is the peak of what the computation holds at once, in two
// shares: `matrices`, which grows with n^2 (the n-by-n matrices, the panels
// of whichever region is running, each thread's buffers and the vectors of n
// values), and `replicates`, which grows with n times the replicates (their
// drawn indices or permutations, and their values, with the result vector
// handed to R). What R itself holds for the call (the orders it draws and
// hands in, its copy of the values in the user's units) R counts
// (R/memory.R). Not counted: the samples themselves (R holds them before
// the call), the panels of a sample while its distances are computed (n
// times its columns, freed before the next matrix is made) and a few
// scalars.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "cdcor.h"
#include "cdcov.h"
#include "dispatch.h"
#include "parallel.h"

namespace tavik {

struct MemoryNeed {
    double matrices = 0.0;    // grows with n^2
    double replicates = 0.0;  // grows with n times the replicates
};

// The memory of the correlation (`test` false) or of the test with
// `replicates` replicates (`test` true), with z (`conditional`) or without,
// on n observations with `threads` threads (bounded as the regions bound
// them, team_size_for()). With z, the test is the observed statistic and
// then, with replicates, the local bootstrap on the schedule that
// bootstrap_replicates() chooses for that team; its batches without the
// observed statistic hold less. Without z, the correlation and the
// permutation test hold the two double-centred distance matrices.
inline MemoryNeed memory_need(std::size_t n, bool test, bool conditional, std::size_t replicates, int threads,
                              const MacroKernels& simd = macro_kernels()) {
    const double d = sizeof(double);
    const double count = static_cast<double>(n);
    const double n2 = count * count;
    const double team = static_cast<double>(team_size_for(threads));
    const double draws = test ? static_cast<double>(replicates) : 0.0;
    MemoryNeed need;

    if (!conditional) {
        // The two centred distance matrices and the row means of one.
        need.matrices = d * (2.0 * n2 + count);
        // The native copy of the permutations (4 n bytes), the value and the
        // result vector.
        need.replicates = draws * (sizeof(std::int32_t) * count + 2.0 * d);
        return need;
    }

    // dx, dy and the kernel weights, with the kernel's row sums.
    const double pairwise = 3.0 * n2 + count;
    if (!test) {
        // Each thread's buffers for its group of lane blocks, grouped as
        // local_cdcor_all() groups them, and the local values.
        const std::size_t group = correlation_group(n, correlation_team(n, threads), simd);
        const double buffers = team * static_cast<double>(group * simd.correlation.correlation_scratch_size(n));
        need.matrices = d * (pairwise + buffers + count);
        return need;
    }

    // Held from the Y side on: m, quad_y, the local values and their copy
    // for R.
    const double held = pairwise + n2 + 3.0 * count;
    const double sums_panels = 2.0 * static_cast<double>(simd.sums.sums_panel_size(n));
    const double sums_buffers = team * static_cast<double>(simd.sums.sums_scratch_size(n));
    // The regions, one live at a time: the Y-side product panel, the X-side
    // sums panels with the three sums, and the bootstrap's scratch.
    const double y_side = static_cast<double>(simd.products.product_panel_size(n)) +
                          team * static_cast<double>(simd.products.product_scratch_size(n));
    const double x_side = sums_panels + sums_buffers + 3.0 * count;
    double region = std::max(y_side, x_side);
    if (draws > 0.0) {
        const int threads_used = bootstrap_team(n, replicates, threads);
        const double bootstrap =
            choose_bootstrap_schedule(threads_used, simd, n) == BootstrapSchedule::replicate_per_thread
                ? static_cast<double>(threads_used) * bootstrap_scratch_bytes(simd, n) / d
                : sums_panels + sums_buffers + 3.0 * count;
        region = std::max(region, bootstrap);
    }
    need.matrices = d * (held + region);
    // The drawn indices (or the copy of the orders given), the value and the
    // result vector.
    need.replicates = draws * (sizeof(std::int32_t) * count + 2.0 * d);
    return need;
}

}  // namespace tavik
