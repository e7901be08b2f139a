// The work that the distances, the Y-side products and the weighted sums
// share: the team packs a panel that every row reads, then computes the rows
// a block at a time.
#pragma once

#include <cstddef>

#include "parallel.h"

namespace tavik {

// Called by every thread t of a run_team region. First the team packs the
// panel blocks [0, panel_blocks), calling pack(b) for each, a few blocks at
// a time; the loop ends with OpenMP's implicit barrier, so no thread reads
// the panel before every block of it is written. Then the team computes the
// rows [0, n) in work items of `rows` consecutive rows, calling
// compute(first, last) for each, handed out one at a time: each row comes
// from one thread. With `wait` that loop also ends with a barrier (for work
// that reads every row's results next); otherwise each thread goes on as it
// finishes. After an interrupt every work item is skipped.
template <class Pack, class Compute>
void pack_then_compute(int t, InterruptSignal& interrupt, std::size_t panel_blocks, std::size_t n,
                       std::size_t rows, bool wait, Pack pack, Compute compute) {
    const long long blocks = static_cast<long long>(panel_blocks);
    const long long items = static_cast<long long>((n + rows - 1) / rows);
#pragma omp for schedule(dynamic, 4)
    for (long long b = 0; b < blocks; ++b) {
        if (interrupt.stop_requested(t)) continue;
        pack(static_cast<std::size_t>(b));
    }
    const auto work_item = [&](long long item) {
        if (interrupt.stop_requested(t)) return;
        const std::size_t first = static_cast<std::size_t>(item) * rows;
        compute(first, first + rows < n ? first + rows : n);
    };
    if (wait) {
#pragma omp for schedule(dynamic, 1)
        for (long long item = 0; item < items; ++item) work_item(item);
    } else {
#pragma omp for schedule(dynamic, 1) nowait
        for (long long item = 0; item < items; ++item) work_item(item);
    }
}

}  // namespace tavik
