// Thread-team helpers shared by the parallel drivers.
//
// Nothing here knows about R. A failure on a worker thread can never leave an
// OpenMP region as an exception; each thread records its own failure in its
// own slot, and the calling thread rethrows the first one after the region.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tavik {

// The number of threads a region asks for: any request below 1 means one.
// A request far beyond the machine only costs thread start-up (the results
// do not depend on it), and an absurd one (millions) makes the OpenMP
// runtime abort the whole process, so it is bounded by eight threads per
// processor and by the runtime's thread limit.
inline int team_size_for(int requested) {
    int threads = requested > 0 ? requested : 1;
#ifdef _OPENMP
    const int per_machine = 8 * std::max(1, omp_get_num_procs());
    threads = std::min({threads, per_machine, std::max(1, omp_get_thread_limit())});
#else
    threads = 1;
#endif
    return threads;
}

inline int thread_number() {
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

inline int threads_in_team() {
#ifdef _OPENMP
    return omp_get_num_threads();
#else
    return 1;
#endif
}

// One slot per thread of a team. A thread writes only its own slot; the slots
// are read after a barrier or after the region.
class WorkerFailures {
public:
    explicit WorkerFailures(int threads) : slots_(static_cast<std::size_t>(threads)) {}

    // Call from inside a catch block only.
    void record_current(int thread) noexcept { slots_[static_cast<std::size_t>(thread)] = std::current_exception(); }

    bool any() const noexcept {
        for (const auto& slot : slots_)
            if (slot) return true;
        return false;
    }

    // On the calling thread, after the region: raise the first failure.
    void rethrow_first() const {
        for (const auto& slot : slots_)
            if (slot) std::rethrow_exception(slot);
    }

private:
    std::vector<std::exception_ptr> slots_;
};

}  // namespace tavik
