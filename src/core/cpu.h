// What the processor can run: the vector instruction sets for which
// macro-kernels are built, and whether this one supports each.
//
// The 512- and 256-bit sets need a compiler that compiles a region for a
// target: GCC's target pragmas or clang's target attributes
// (kernels/each_width.inc). On Windows GCC may spill 32- and 64-byte
// vectors to a stack it cannot align for them (GCC bug 54412), so there, as
// with other compilers and processors, the portable set is the only one.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define TAVIK_X86_KERNELS 1
#include <immintrin.h>
#else
#define TAVIK_X86_KERNELS 0
#endif

// The SSE control register, whose flush-to-zero and denormals-are-zero bits
// govern every SSE and AVX operation of the thread (x86-64 only).
#if defined(__x86_64__) && defined(__GNUC__)
#define TAVIK_FLUSH_SUBNORMALS 1
#include <xmmintrin.h>
#else
#define TAVIK_FLUSH_SUBNORMALS 0
#endif

#ifdef TAVIK_TEST_HOOKS
#include <atomic>
#endif

namespace tavik {

// The vector extensions of this processor that a kernel set needs.
struct InstructionSets {
    bool avx512f = false;
    bool avx2 = false;
};

inline InstructionSets detect_instruction_sets() {
    InstructionSets sets;
#if TAVIK_X86_KERNELS
    __builtin_cpu_init();
    sets.avx512f = __builtin_cpu_supports("avx512f");
    sets.avx2 = __builtin_cpu_supports("avx2");
#endif
    return sets;
}

// While it lives, this thread's SSE and AVX operations treat subnormal
// operands as zero and give zero for results that would be subnormal
// (denormals-are-zero and flush-to-zero), or, with `flush` false, handle
// them as IEEE arithmetic does; its end restores the thread's control
// register as it was. Flushing only where a proof shows that no result
// changes (kernels/small_weights.inc): it is not IEEE arithmetic. The
// IEEE form serves inside a flushed stretch of work, for the pieces that
// the proof does not cover. Memory barriers keep the compiler from moving
// loads and stores across the switches.
class SubnormalMode {
public:
#if TAVIK_FLUSH_SUBNORMALS
    explicit SubnormalMode(bool flush) : saved_(_mm_getcsr()) {
        const unsigned bits = kFlushToZero | kDenormalsAreZero;
        __asm__ __volatile__("" ::: "memory");
        _mm_setcsr(flush ? saved_ | bits : saved_ & ~bits);
        __asm__ __volatile__("" ::: "memory");
    }
    ~SubnormalMode() {
        __asm__ __volatile__("" ::: "memory");
        _mm_setcsr(saved_);
        __asm__ __volatile__("" ::: "memory");
    }
#else
    explicit SubnormalMode(bool) {}
#endif
    SubnormalMode(const SubnormalMode&) = delete;
    SubnormalMode& operator=(const SubnormalMode&) = delete;

private:
#if TAVIK_FLUSH_SUBNORMALS
    static constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
    unsigned saved_;
#endif
};

class FlushSubnormals : public SubnormalMode {
public:
    FlushSubnormals() : SubnormalMode(true) {}
};

class IeeeSubnormals : public SubnormalMode {
public:
    IeeeSubnormals() : SubnormalMode(false) {}
};

// Builds with -DTAVIK_TEST_HOOKS only: how many pieces of each computation
// ran under FlushSubnormals, and how many flushed pieces of the
// correlation's covariance sums had to run again in IEEE arithmetic, so
// that the tests can see that their fixtures take these paths.
namespace test_hooks {
enum FlushedComputation { kProducts, kSums, kRowMeans, kCovariance, kCovarianceRerun, kFlushedCount };
#ifdef TAVIK_TEST_HOOKS
inline std::atomic<long> flushed_pieces[kFlushedCount] = {};
inline void piece_flushed(FlushedComputation computation) {
    flushed_pieces[computation].fetch_add(1, std::memory_order_relaxed);
}
#else
inline void piece_flushed(FlushedComputation) {}
#endif
}  // namespace test_hooks

}  // namespace tavik
