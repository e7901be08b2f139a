// The choice of the micro-kernel set (micro_kernels.h): the widest this
// processor runs, chosen once, on first use. Builds with -DTAVIK_TEST_HOOKS
// only (such as the valgrind run, which cannot execute AVX-512) may ask for
// a narrower one through the environment variable TAVIK_SIMD ("avx2" or
// "portable"), never for one the processor lacks. The package's own build
// reads no environment variable.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu.h"
#include "micro_kernels.h"

namespace tavik {

// Every micro-kernel set this processor can run, widest first.
inline std::vector<const MicroKernels*> supported_micro_kernels() {
    std::vector<const MicroKernels*> sets;
#if TAVIK_X86_KERNELS
    const InstructionSets cpu = detect_instruction_sets();
    if (cpu.avx512f) sets.push_back(&simd_avx512::micro_kernel_set());
    if (cpu.avx2) sets.push_back(&simd_avx2::micro_kernel_set());
#endif
    sets.push_back(&simd_portable::micro_kernel_set());
    return sets;
}

// The widest supported set (in test builds, the one TAVIK_SIMD names if it is
// supported; an unknown or unsupported name leaves the widest).
inline const MicroKernels& choose_micro_kernels() {
    const std::vector<const MicroKernels*> sets = supported_micro_kernels();
#ifdef TAVIK_TEST_HOOKS
    if (const char* wanted = std::getenv("TAVIK_SIMD"))
        for (const MicroKernels* set : sets)
            if (std::strcmp(set->name, wanted) == 0) return *set;
#endif
    return *sets.front();
}

// The micro-kernel set in use, chosen on the first call and then fixed. Call
// it on the calling thread, before a parallel region.
inline const MicroKernels& micro_kernels() {
    static const MicroKernels& chosen = choose_micro_kernels();
    return chosen;
}

}  // namespace tavik
