// What the processor can run: the vector instruction sets for which
// micro-kernels are built, and whether this one supports each.
//
// The 512- and 256-bit sets need GCC's target pragmas (clang has its own
// mechanism, not used here). On Windows GCC may spill 32- and 64-byte
// vectors to a stack it cannot align for them (GCC bug 54412), so there, as
// with other compilers and processors, the portable set is the only one.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)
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

// The vector extensions of this processor that a micro-kernel set needs.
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
// (denormals-are-zero and flush-to-zero); its end restores the thread's
// control register as it was. Only where a proof shows that no result
// changes (kernels/small_weights.inc): it is not IEEE
// arithmetic. Memory barriers keep the compiler from moving loads and
// stores across the switches.
class FlushSubnormals {
public:
#if TAVIK_FLUSH_SUBNORMALS
    FlushSubnormals() : saved_(_mm_getcsr()) {
        __asm__ __volatile__("" ::: "memory");
        _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
        __asm__ __volatile__("" ::: "memory");
    }
    ~FlushSubnormals() {
        __asm__ __volatile__("" ::: "memory");
        _mm_setcsr(saved_);
        __asm__ __volatile__("" ::: "memory");
    }
#endif
    FlushSubnormals(const FlushSubnormals&) = delete;
    FlushSubnormals& operator=(const FlushSubnormals&) = delete;

private:
#if TAVIK_FLUSH_SUBNORMALS
    static constexpr unsigned kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
    unsigned saved_;
#endif
};

// Builds with -DTAVIK_TEST_HOOKS only: how many pieces of the Y-side
// products (0) and of the weighted sums (1) ran under FlushSubnormals, so
// that the tests can see that their fixtures take that path.
namespace test_hooks {
#ifdef TAVIK_TEST_HOOKS
inline std::atomic<long> flushed_pieces[2] = {{0}, {0}};
inline void piece_flushed(int computation) {
    flushed_pieces[computation].fetch_add(1, std::memory_order_relaxed);
}
#else
inline void piece_flushed(int) {}
#endif
}  // namespace test_hooks

}  // namespace tavik
