// Early stopping of a bootstrap or permutation test (Besag and Clifford's
// sequential p-value): replicates are taken in order, and the test is
// settled at the first L such that replicates 0..L-1 hold h that reach the
// observed statistic (value >= statistic); p = h / L.
//
// The replicates are computed by a team in any order. Each thread that
// finishes one reports it here, and the count moves forward in replicate
// order as far as finished replicates allow. Its state (how far it has
// counted, and the hits so far) is one atomic word changed only by
// compare-and-swap, so each replicate is counted exactly once, by whichever
// thread moves the count past it, without a lock or a barrier. Once settled,
// the replicates not yet started are skipped; those already running finish
// and are not used. L does not depend on the order in which threads finish.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavik {

class SequentialStop {
public:
    // stop_after = 0 never settles.
    SequentialStop(std::size_t replicates, std::size_t stop_after, double statistic)
        : replicates_(replicates),
          stop_after_(stop_after),
          statistic_(statistic),
          finished_(stop_after > 0 ? new std::atomic<unsigned char>[replicates] : nullptr) {
        if (stop_after > 0)
            for (std::size_t s = 0; s < replicates; ++s) finished_[s].store(kRunning);
    }

    // Replicate s came out as `value`; by the thread that computed it.
    void finished(std::size_t s, double value) {
        if (stop_after_ == 0) return;
        // Sequentially consistent throughout: a thread that marks its
        // replicate finished and then finds the count behind it, and a
        // thread that moves the count up to that replicate and then finds
        // it unfinished, cannot both miss each other, so the count never
        // stalls behind a finished replicate.
        finished_[s].store(value >= statistic_ ? kReached : kBelow);
        std::uint64_t state = state_.load();
        for (;;) {
            const std::uint64_t next = counted(state), hits = hits_of(state);
            if (hits >= stop_after_ || next >= replicates_) return;
            const unsigned char outcome = finished_[next].load();
            if (outcome == kRunning) return;
            const std::uint64_t reached = outcome == kReached ? 1 : 0;
            // On failure `state` is reloaded, and the loop goes on from there.
            state_.compare_exchange_weak(state, pack(next + 1, hits + reached));
        }
    }

    bool settled() const { return stop_after_ > 0 && hits_of(state_.load()) >= stop_after_; }

    // L once settled, else every replicate. Call after the team is done.
    std::size_t used() const {
        return settled() ? static_cast<std::size_t>(counted(state_.load())) : replicates_;
    }

private:
    // What is known of each replicate.
    static constexpr unsigned char kRunning = 0, kBelow = 1, kReached = 2;

    // Replicates counted in the low 32 bits, hits in the high ones (both
    // below 2^31: replicates come from an R integer).
    static std::uint64_t pack(std::uint64_t counted, std::uint64_t hits) { return (hits << 32) | counted; }
    static std::uint64_t counted(std::uint64_t state) { return state & 0xffffffffULL; }
    static std::uint64_t hits_of(std::uint64_t state) { return state >> 32; }

    std::size_t replicates_, stop_after_;
    double statistic_;
    std::unique_ptr<std::atomic<unsigned char>[]> finished_;
    std::atomic<std::uint64_t> state_{0};
};

}  // namespace tavik
