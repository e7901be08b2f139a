// Local conditional distance correlation: for observation i, the distance
// correlation of X and Y with every observation weighted by row i of the
// kernel matrix, normalised to sum to one.
//
// Rounding is fixed by the literal kernel (literal::local_cdcor): the inner
// sums over k run as two interleaved partial sums (even k and odd k, each
// ascending from 0.0) added at the end; every other sum runs in ascending
// index into one accumulator. The kernels used here (simd.h) compute a
// block of observations at once, one observation per vector lane, with those
// same sums.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "simd.h"
#include "parallel.h"

namespace tavik {

// Fills local[i] for every observation, in parallel over blocks of
// observations (dynamic schedule, one block at a time). Each value comes from
// one thread in a fixed order, so the result does not depend on the thread
// count. `simd` is the micro-kernel set: the package leaves the default, the one
// chosen for this processor; the C++ test and the benchmark pass each set.
inline void local_cdcor_all(const double* dx, const double* dy, const double* kern, const double* row_sums,
                            std::size_t n, int threads, double* local, const SimdKernels& simd = simd_kernels(),
                            InterruptSignal& interrupt = InterruptSignal::none()) {
    const std::size_t lanes = simd.correlation_lanes;
    const long long blocks = static_cast<long long>((n + lanes - 1) / lanes);
    run_team<PanelBuffer>(
        team_size_for(threads), interrupt,
        [&](int t, PanelBuffer& scratch) {
#pragma omp for schedule(dynamic, 1)
            for (long long b = 0; b < blocks; ++b) {
                if (interrupt.stop_requested(t)) continue;
                simd.local_cdcor_lanes(dx, dy, kern, row_sums, n, static_cast<std::size_t>(b) * lanes, local,
                                       scratch.data());
            }
        },
        simd.correlation_scratch_size(n));
}

}  // namespace tavik
