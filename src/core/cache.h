// The processor's cache sizes, and the cache blocking of the macro-kernels
// that follows from them (kernels/blocking.inc). Only speed depends on
// either: no result does.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace tavik {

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

// The cache blocking of a kernel set (kernels/blocking.inc): the columns c of a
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

}  // namespace tavik
