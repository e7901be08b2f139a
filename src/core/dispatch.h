// The choice of the kernel set (macro_kernels.h): the widest this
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
#include "macro_kernels.h"

namespace tavik {

// Every kernel set this processor can run, widest first.
inline std::vector<const MacroKernels*> supported_macro_kernels() {
    std::vector<const MacroKernels*> sets;
#if TAVIK_X86_KERNELS
    const InstructionSets cpu = detect_instruction_sets();
    if (cpu.avx512f) sets.push_back(&simd_avx512::macro_kernel_set());
    if (cpu.avx2) sets.push_back(&simd_avx2::macro_kernel_set());
#endif
    sets.push_back(&simd_portable::macro_kernel_set());
    return sets;
}

// The widest supported set (in test builds, the one TAVIK_SIMD names if it is
// supported; an unknown or unsupported name leaves the widest).
inline const MacroKernels& choose_macro_kernels() {
    const std::vector<const MacroKernels*> sets = supported_macro_kernels();
#ifdef TAVIK_TEST_HOOKS
    if (const char* wanted = std::getenv("TAVIK_SIMD"))
        for (const MacroKernels* set : sets)
            if (std::strcmp(set->name, wanted) == 0) return *set;
#endif
    return *sets.front();
}

// The kernel set in use, chosen on the first call and then fixed. Call
// it on the calling thread, before a parallel region.
inline const MacroKernels& macro_kernels() {
    static const MacroKernels& chosen = choose_macro_kernels();
    return chosen;
}

}  // namespace tavik
