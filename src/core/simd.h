// The SIMD micro-kernels and the choice among them.
//
// simd_body.inc is compiled once per instruction set, each time in its own
// namespace and under its own compiler target (no -march at build time):
//   simd_avx512   512-bit vectors, x86-64 with AVX-512F;
//   simd_avx2     256-bit vectors, x86-64 with AVX2;
//   simd_portable two-double vectors of the baseline instruction set.
// All three give the same bits as the literal loops (literal.h). The one
// to use is chosen once, on first use, from what the processor supports;
// builds with -DTAVIK_TEST_HOOKS only (such as the valgrind run, which
// cannot execute AVX-512) may ask for a narrower one through the environment
// variable TAVIK_SIMD ("avx2" or "portable"), never for one the processor
// lacks. The package's own build reads no environment variable.
//
// The separate namespaces matter: an inline function compiled for AVX-512
// must never be merged by the linker with one of the same name compiled for
// the baseline.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <new>
#include <string>
#include <utility>
#include <vector>

// The 512- and 256-bit builds need GCC's target pragmas (clang has its own
// mechanism, not used here). On Windows GCC may spill 32- and 64-byte
// vectors to a stack it cannot align for them (GCC bug 54412), so there, as
// with other compilers and processors, the portable build is the only one.
#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)
#define TAVIK_X86_KERNELS 1
#include <immintrin.h>
#else
#define TAVIK_X86_KERNELS 0
#endif

// For a step that a kernel's loop takes several times over: GCC would
// otherwise call it, once its copies make the loop large.
#if defined(__GNUC__)
#define TAVIK_INLINE_STEP __attribute__((always_inline))
#else
#define TAVIK_INLINE_STEP
#endif

namespace tavik {

// Storage of large arrays of doubles: uninitialised, aligned to whole cache
// lines so that no vector load straddles two. A block of 2 MiB or more is
// aligned to 2 MiB and, on Linux, advised to be backed by huge pages: it is
// then contiguous in physical memory, which saves address translations (and
// page faults) and spreads it evenly over the caches' sets. The advice
// changes no result, and a refusal of it costs nothing. Failure to allocate
// throws std::bad_alloc.
constexpr std::size_t kCacheLine = 64, kHugePage = std::size_t{1} << 21;
inline std::size_t storage_alignment(std::size_t bytes) { return bytes >= kHugePage ? kHugePage : kCacheLine; }
inline void* allocate_storage(std::size_t bytes) {
    if (bytes == 0) bytes = 1;
    const std::size_t align = storage_alignment(bytes);
    const std::size_t rounded = (bytes + align - 1) / align * align;
    void* data = ::operator new(rounded, std::align_val_t(align));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (align == kHugePage) madvise(data, rounded, MADV_HUGEPAGE);
#endif
    return data;
}
inline void release_storage(void* data, std::size_t bytes) {
    ::operator delete(data, std::align_val_t(storage_alignment(bytes == 0 ? 1 : bytes)));
}

// The kernels' panels and buffers (the kernels write every element before
// they read it).
class PanelBuffer {
public:
    explicit PanelBuffer(std::size_t count)
        : bytes_(count * sizeof(double)), data_(static_cast<double*>(allocate_storage(bytes_))) {}
    ~PanelBuffer() { release_storage(data_, bytes_); }
    PanelBuffer(const PanelBuffer&) = delete;
    PanelBuffer& operator=(const PanelBuffer&) = delete;
    double* data() const { return data_; }

private:
    std::size_t bytes_;
    double* data_;
};

// Allocator of the n-by-n matrices (std::vector, so that sizes past its
// max_size() fail as every vector does): the storage above, and elements
// that a vector of n values leaves uninitialised instead of setting them to
// zero. Every matrix is written in full, in parallel, by its computation, so
// zeroing first would only add a pass over n^2 values on one thread, and the
// page faults of fresh memory would all land on that thread.
template <class T>
struct UninitializedAllocator {
    using value_type = T;
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) { return static_cast<T*>(allocate_storage(count * sizeof(T))); }
    void deallocate(T* data, std::size_t count) noexcept { release_storage(data, count * sizeof(T)); }
    template <class U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};
template <class T, class U>
bool operator==(const UninitializedAllocator<T>&, const UninitializedAllocator<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const UninitializedAllocator<T>&, const UninitializedAllocator<U>&) noexcept {
    return false;
}

// The sizes of the processor's first-level data cache and second-level
// cache (of one core), in bytes: from the C library (on Linux, glibc reads
// them with CPUID), else from Linux's /sys/devices/system/cpu/cpu0/cache,
// else 32 KiB and 512 KiB; each kept within a plausible range, so that a
// wrong report costs speed at most.
struct CacheSizes {
    std::size_t level1, level2;
};

inline std::size_t cache_size_from_sysfs(int level) {
#if defined(__linux__)
    for (int index = 0; index < 8; ++index) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
        std::FILE* f = std::fopen((dir + "level").c_str(), "r");
        if (f == nullptr) break;
        int found = 0;
        const bool ok = std::fscanf(f, "%d", &found) == 1;
        std::fclose(f);
        if (!ok || found != level) continue;
        char type[32] = "";
        if ((f = std::fopen((dir + "type").c_str(), "r")) != nullptr) {
            if (std::fscanf(f, "%31s", type) != 1) type[0] = '\0';
            std::fclose(f);
        }
        if (std::strcmp(type, "Instruction") == 0) continue;
        unsigned long kib = 0;
        char unit = 'K';
        if ((f = std::fopen((dir + "size").c_str(), "r")) != nullptr) {
            const int got = std::fscanf(f, "%lu%c", &kib, &unit);
            std::fclose(f);
            if (got >= 1) return unit == 'M' ? kib << 20 : unit == 'K' ? kib << 10 : kib;
        }
    }
#else
    (void)level;
#endif
    return 0;
}

inline std::size_t clamp_size(std::size_t value, std::size_t low, std::size_t high) {
    return value < low ? low : value > high ? high : value;
}

inline CacheSizes detect_cache_sizes() {
    std::size_t level1 = 0, level2 = 0;
#if defined(_SC_LEVEL1_DCACHE_SIZE) && defined(_SC_LEVEL2_CACHE_SIZE)
    const long l1 = sysconf(_SC_LEVEL1_DCACHE_SIZE), l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    if (l1 > 0) level1 = static_cast<std::size_t>(l1);
    if (l2 > 0) level2 = static_cast<std::size_t>(l2);
#endif
    if (level1 == 0) level1 = cache_size_from_sysfs(1);
    if (level2 == 0) level2 = cache_size_from_sysfs(2);
    if (level1 == 0) level1 = std::size_t{32} << 10;
    if (level2 == 0) level2 = std::size_t{512} << 10;
    return CacheSizes{clamp_size(level1, std::size_t{16} << 10, std::size_t{256} << 10),
                      clamp_size(level2, std::size_t{128} << 10, std::size_t{8} << 20)};
}

// The cache blocking of a micro-kernel set (simd_body.inc): the columns c of a
// chunk and the depth of a piece of the sum over j, for the Y-side products
// and for the weighted sums (there in pairs of j), the depth (in k) and
// height (in rows j) of a piece of the correlation's sums, and the depth of
// a piece of its row means. The results never depend on it.
struct CacheBlocking {
    std::size_t product_chunk, product_depth, sums_chunk, sums_depth_pairs;
    std::size_t correlation_depth;  // k per piece of the correlation's sums
    std::size_t correlation_rows;   // rows j per piece of the correlation's sums
    std::size_t means_depth;        // k per piece of the correlation's row means
};

// The entry points of one instruction set's kernels. Panels and scratch are
// plain arrays of doubles whose sizes the *_size functions give for n.
struct SimdKernels {
    const char* name;
    int vector_bits;
    // Rows a that one work item of the products and the weighted sums covers.
    std::size_t row_block;
    // Observations of one lane block of the correlation, and the most lane
    // blocks one call of local_cdcor_lanes computes together.
    std::size_t correlation_lanes;
    std::size_t correlation_group_blocks;

    // Y side: m = the products of the kernel rows with the rows of dy, and quad_y.
    std::size_t (*product_panel_blocks)(std::size_t n);
    std::size_t (*product_panel_size)(std::size_t n);
    void (*pack_product_panel)(const double* dy, std::size_t n, std::size_t first_block, std::size_t last_block,
                               double* panel);
    std::size_t (*product_scratch_size)(std::size_t n);
    void (*dy_kernel_products)(const double* panel, const double* kern, std::size_t n, std::size_t first_row,
                               std::size_t last_row, double* m, double* quad_y, double* scratch);

    // X side: quad_xy, cross_xy and quad_x from panels of dx (resampled when
    // `resample` is given) and of dx * dy.
    std::size_t (*sums_panel_blocks)(std::size_t n);
    std::size_t (*sums_panel_size)(std::size_t n);
    void (*pack_sums_panels)(const double* dx, const double* dy, const std::int32_t* resample, std::size_t n,
                             std::size_t first_block, std::size_t last_block, double* x_panel, double* xy_panel);
    std::size_t (*sums_scratch_size)(std::size_t n);
    void (*weighted_sums)(const double* x_panel, const double* xy_panel, const double* kern, const double* m,
                          std::size_t n, std::size_t first_row, std::size_t last_row, double* quad_xy,
                          double* cross_xy, double* quad_x, double* scratch);

    // Local conditional distance correlation of the observations
    // [first, first + blocks * correlation_lanes) that exist, for blocks up to
    // correlation_group_blocks, with scratch for that many blocks (the size
    // given is that of one).
    std::size_t (*correlation_scratch_size)(std::size_t n);
    void (*local_cdcor_lanes)(const double* dx, const double* dy, const double* kern, const double* row_sums,
                              std::size_t n, std::size_t first, std::size_t blocks, double* local,
                              double* scratch);

    // Squared distances between the rows of a column-major rows-by-cols
    // sample: a panel of the sample, then s[i][j] (i < j) for blocks of rows i.
    std::size_t (*distance_panel_blocks)(std::size_t rows);
    std::size_t (*distance_panel_size)(std::size_t rows, std::size_t cols);
    void (*pack_distance_panel)(const double* data, std::size_t rows, std::size_t cols, std::size_t first_block,
                                std::size_t last_block, double* panel);
    std::size_t (*distance_scratch_size)();
    void (*squared_distances)(const double* panel, std::size_t rows, std::size_t cols, std::size_t first_row,
                              std::size_t last_row, double* out, double* scratch);

    // The cache blocking in use (chosen from detect_cache_sizes() when the
    // set is first used), and, for the tests and the benchmark only, another
    // one, set on one thread between computations.
    CacheBlocking (*blocking)();
    void (*use_blocking)(const CacheBlocking& blocking);
};

#if TAVIK_X86_KERNELS
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace simd_avx512 {
#include "simd_avx512.inc"
#include "simd_body.inc"
}  // namespace simd_avx512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
namespace simd_avx2 {
#include "simd_avx2.inc"
#include "simd_body.inc"
}  // namespace simd_avx2
#pragma GCC pop_options
#endif

namespace simd_portable {
#include "simd_portable.inc"
#include "simd_body.inc"
}  // namespace simd_portable

// Every micro-kernel set this processor can run, widest first.
inline std::vector<const SimdKernels*> supported_simd_kernels() {
    std::vector<const SimdKernels*> sets;
#if TAVIK_X86_KERNELS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) sets.push_back(&simd_avx512::width_kernels());
    if (__builtin_cpu_supports("avx2")) sets.push_back(&simd_avx2::width_kernels());
#endif
    sets.push_back(&simd_portable::width_kernels());
    return sets;
}

// The widest supported set (in test builds, the one TAVIK_SIMD names if it is
// supported; an unknown or unsupported name leaves the widest).
inline const SimdKernels& choose_simd_kernels() {
    const std::vector<const SimdKernels*> sets = supported_simd_kernels();
#ifdef TAVIK_TEST_HOOKS
    if (const char* wanted = std::getenv("TAVIK_SIMD"))
        for (const SimdKernels* set : sets)
            if (std::strcmp(set->name, wanted) == 0) return *set;
#endif
    return *sets.front();
}

// The micro-kernel set in use, chosen on the first call and then fixed. Call it on
// the calling thread, before a parallel region.
inline const SimdKernels& simd_kernels() {
    static const SimdKernels& chosen = choose_simd_kernels();
    return chosen;
}

}  // namespace tavik
