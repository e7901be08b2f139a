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

}  // namespace tavik
