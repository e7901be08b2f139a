// Thread-team helpers shared by the parallel drivers.
//
// Nothing here knows about R. A failure on a worker thread can never leave an
// OpenMP region as an exception; each thread records its own failure in its
// own slot, and the calling thread rethrows the first one after the region.
#pragma once

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#ifdef TAVIK_TEST_HOOKS
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#endif

#ifdef _OPENMP
#include <omp.h>
#if !defined(_WIN32)
#include <pthread.h>
#endif
#endif

namespace tavik {

// OpenMP after fork(): a child process inherits the parent's thread pool but
// not its threads, and GNU libgomp's first region of more than one thread in
// the child then waits for them forever. R forks in parallel::mclapply,
// mcparallel and future's multicore plan, often after a threaded call. So a
// forked child runs every region on one thread (as data.table does); the
// results do not depend on it. The flag is set by the child handler that
// register_fork_handler() installs once, when the library is loaded (glibc
// removes the handler if the library is unloaded). It cannot see a fork made
// before the library was loaded (a child that loads the package for the
// first time, after its parent ran another package's OpenMP code): the R
// code recognises such a child by R's own mark and hands it one thread
// (R/threads.R).
inline std::atomic<bool> forked_since_load{false};

inline void register_fork_handler() {
#if defined(_OPENMP) && !defined(_WIN32)
    pthread_atfork(nullptr, nullptr, [] { forked_since_load.store(true, std::memory_order_relaxed); });
#endif
}

// The number of threads a region runs. The default that users get is chosen
// in R (R/threads.R, the package's thread policy); here only the hard bounds
// that keep the OpenMP runtime safe whatever the caller asks: any request
// below 1 means one, and one in a forked child. A request far beyond the
// machine only costs thread start-up (the results do not depend on it), and
// an absurd one (millions) makes the OpenMP runtime abort the whole process,
// so it is bounded by eight threads per processor and by the runtime's
// thread limit.
inline int team_size_for(int requested) {
    int threads = requested > 0 ? requested : 1;
#ifdef _OPENMP
    const int per_machine = 8 * std::max(1, omp_get_num_procs());
    threads = std::min({threads, per_machine, std::max(1, omp_get_thread_limit())});
    if (forked_since_load.load(std::memory_order_relaxed)) threads = 1;
#else
    threads = 1;
#endif
    return threads;
}

// A region of `work` floating-point operations runs one thread per
// kWorkPerThread of them (at least one, at most team_size_for(requested)),
// as data.table throttles its loops. On an idle machine a second thread
// halves a region's time; where another process keeps a core busy it costs:
// the team's barrier waits for the time slices of the thread that shares
// that core, and after the region the pool's idle threads spin for a few
// milliseconds on the core that R's thread would move to. Below about a
// billion operations (some tens of milliseconds on one core) the cost
// outweighs the gain (bench/thread-cost.R). Every region's work is stated
// beside it; the results never depend on the team.
constexpr double kWorkPerThread = 1e9;

// The work per thread in use: kWorkPerThread, or 0 (every region gets the
// threads asked for), which the tests set so that small problems run their
// parallel paths too (work_per_thread() in R/native.R).
inline std::atomic<double> work_per_thread{kWorkPerThread};

inline int team_size_for(int requested, double work) {
    const int threads = team_size_for(requested);
    const double per_thread = work_per_thread.load(std::memory_order_relaxed);
    if (!(per_thread > 0.0)) return threads;
    const double allowed = std::floor(work / per_thread);
    return allowed < static_cast<double>(threads) ? std::max(1, static_cast<int>(allowed)) : threads;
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

// Thrown on the calling thread after a region that R's thread stopped.
struct Interrupted {};

// Lets R's thread stop the parallel loops, and counts the work done for its
// progress report. Thread 0 of a team is the thread that entered the region
// (R's thread); it alone calls `poll`, at most every 50 ms, before it takes a
// work item, with the number of items reported done so far. A poll that
// returns true (R wants the computation to end: a user interrupt, a time
// limit, an error from a handler) sets the flag; every thread reads the flag
// before each work item and skips the items left once it is set, so the
// region ends soon, and the calling thread then throws Interrupted. Neither
// the flag nor the counter carries data into a result, so both are relaxed
// atomics; a computation that is not stopped does exactly the same arithmetic.
class InterruptSignal {
public:
    using Poll = bool (*)(void* context, std::size_t items_done);  // must not throw

    explicit InterruptSignal(Poll poll = nullptr, void* context = nullptr)
        : poll_(poll), context_(context), last_poll_(Clock::now()) {}

    // A signal that never stops anything.
    static InterruptSignal& none() {
        static InterruptSignal never;
        return never;
    }

    // Before each work item, on every thread of a region; on the calling
    // thread outside a region with thread 0.
    bool stop_requested(int thread) noexcept {
        if (thread == 0 && poll_ != nullptr && !stopped_.load(std::memory_order_relaxed)) {
            const Clock::time_point now = Clock::now();
            if (now - last_poll_ >= std::chrono::milliseconds(50)) {
                last_poll_ = now;
                if (poll_(context_, done_.load(std::memory_order_relaxed)))
                    stopped_.store(true, std::memory_order_relaxed);
            }
        }
        return stopped_.load(std::memory_order_relaxed);
    }

    // In a loop on the calling thread, at step `step`: every `every` steps
    // (a power of two) asks R, and raises a stop it requests as Interrupted.
    void check_every(std::size_t step, std::size_t every) {
        if ((step & (every - 1)) == every - 1 && stop_requested(0)) throw_if_stopped();
    }

    // In a loop on the calling thread that is about to do `count` more
    // items (draws, say) after `done`: asks R once 2^16 have passed since
    // it last did, and raises a stop it requests as Interrupted.
    void check_drawn(std::size_t& done, std::size_t count) {
        const std::size_t before = done;
        done += count;
        if ((before >> 16) != (done >> 16) && stop_requested(0)) throw_if_stopped();
    }

    // After each finished item that progress counts (a bootstrap replicate).
    void item_done() noexcept { done_.fetch_add(1, std::memory_order_relaxed); }

    // On the calling thread, after a region.
    void throw_if_stopped() const {
        if (stopped_.load(std::memory_order_relaxed)) throw Interrupted();
    }

private:
    using Clock = std::chrono::steady_clock;
    Poll poll_;
    void* context_;
    Clock::time_point last_poll_;  // read and written by thread 0 only
    std::atomic<bool> stopped_{false};
    std::atomic<std::size_t> done_{0};
};

// Builds with -DTAVIK_TEST_HOOKS only (the test suite makes such a build of
// its own; the package's build never defines it and has no hook at all): the
// environment variable TAVIK_TEST_FAIL_SCRATCH names a thread number whose
// per-thread scratch allocation then fails with std::bad_alloc, or "all" for
// every thread, so that a worker's allocation failure can be followed to the
// R error on the calling thread.
namespace test_hooks {
#ifdef TAVIK_TEST_HOOKS
inline void before_scratch_allocation(int thread) {
    const char* request = std::getenv("TAVIK_TEST_FAIL_SCRATCH");
    if (request == nullptr || *request == '\0') return;
    if (std::strcmp(request, "all") == 0) throw std::bad_alloc();
    char* end = nullptr;
    errno = 0;
    const long wanted = std::strtol(request, &end, 10);
    if (errno == 0 && *end == '\0' && wanted == thread) throw std::bad_alloc();
}
#else
inline void before_scratch_allocation(int) noexcept {}
#endif
}  // namespace test_hooks

// The scratch of one thread of a region, made by that thread. Its failure is
// the thread's to record (WorkerFailures).
template <class Scratch, class... Args>
std::unique_ptr<Scratch> make_thread_scratch(int thread, Args&&... args) {
    test_hooks::before_scratch_allocation(thread);
    return std::make_unique<Scratch>(std::forward<Args>(args)...);
}

// Runs one parallel region of `team` threads. Each thread first makes its
// own scratch, make_thread_scratch<Scratch>(thread, scratch_args...); if any
// thread cannot, no thread works. Otherwise every thread calls
// work(thread, scratch), which holds the region's work-shared loops (each
// thread must meet them, as OpenMP requires). After the region the first
// scratch failure, or else the user's interrupt, is raised on the calling
// thread.
template <class Scratch, class Work, class... Args>
void run_team(int team, InterruptSignal& interrupt, Work work, const Args&... scratch_args) {
    WorkerFailures failures(team);
#pragma omp parallel num_threads(team)
    {
        const int t = thread_number();
        std::unique_ptr<Scratch> scratch;
        try {
            scratch = make_thread_scratch<Scratch>(t, scratch_args...);
        } catch (...) {
            failures.record_current(t);
        }
#pragma omp barrier
        if (!failures.any()) work(t, *scratch);
    }
    failures.rethrow_first();
    interrupt.throw_if_stopped();
}

}  // namespace tavik
