// Speed of the package's kernels against the literal kernels, in one run.
//
// For each n and thread count: the correlation (all n local values), the test
// statistic (m and quad_y, the three weighted sums, the statistic) and one
// bootstrap replicate (gather of the resampled distances, the three weighted
// sums, the statistic; with T threads, T replicates run at once and the time
// is per replicate), each the best of several runs; GFLOP/s counting 10 n^3
// for the correlation, 6 n^3 for the statistic and 4 n^3 for a replicate; the
// share of the no-FMA peak of T cores, as measured here (%meas) and nominal
// (%nomin: 56 GFLOP/s per core with 512-bit vectors); the speed-up over the
// literal kernels; and "cores", the processor time of the fast run divided
// by its wall time: T when the run had its T cores to itself, less when
// other processes took some (the GFLOP/s then understate the kernels); and
// "GF/cpu-s", the operations per second of processor time the run obtained,
// the per-core rate of the kernels while they ran (a lower bound: it also
// counts the time threads spend waiting for each other).
// Every fast result is also checked bit for bit against the literal one.
//
// Usage: benchmark [--sizes 500,1000,2000] [--threads 1,2] [--repeats 3]
//                  [--literal-repeats 1] [--simd avx512|avx2|portable]
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../src/core/cdcor.h"
#include "../src/core/cdcov_test.h"
#include "../src/core/literal.h"
#include "../src/core/matrices.h"

namespace {

// Wall time of one run, and the processor time the process used meanwhile.
struct Timing {
    double wall = 1e300, cpu = 0.0;
};

double process_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The fastest of `repeats` runs (wall time), with its processor time.
Timing best_of(int repeats, const std::function<void()>& run) {
    Timing best;
    for (int r = 0; r < repeats; ++r) {
        const double c0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = process_cpu_seconds() - c0;
        if (wall < best.wall) best = Timing{wall, cpu};
    }
    return best;
}

// The no-FMA peak of one core: independent chains of separate vector
// multiplies and adds (as many of each), the operands hidden from the
// compiler so that nothing is folded.
#if TAVIK_X86_KERNELS
#define TAVIK_PEAK_BODY(VEC, SET1, MUL, ADD, LANES, CHAINS)                                      \
    VEC c = SET1(1.0), z = SET1(0.0);                                                            \
    __asm__ volatile("" : "+v"(c), "+v"(z));                                                     \
    VEC m[CHAINS], a[CHAINS];                                                                    \
    _Pragma("GCC unroll 16") for (int k = 0; k < CHAINS; ++k) m[k] = a[k] = SET1(k + 1.0);      \
    const auto t0 = std::chrono::steady_clock::now();                                            \
    for (long i = 0; i < iterations; ++i) {                                                      \
        _Pragma("GCC unroll 16") for (int k = 0; k < CHAINS; ++k) {                             \
            m[k] = MUL(m[k], c);                                                                 \
            a[k] = ADD(a[k], z);                                                                 \
        }                                                                                        \
    }                                                                                            \
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); \
    VEC sum = SET1(0.0);                                                                         \
    _Pragma("GCC unroll 16") for (int k = 0; k < CHAINS; ++k) sum = ADD(sum, ADD(m[k], a[k]));  \
    double out[LANES];                                                                           \
    std::memcpy(out, &sum, sizeof out);                                                          \
    sink = out[0];                                                                               \
    return 2.0 * CHAINS * LANES * static_cast<double>(iterations) / s / 1e9;

volatile double sink;
// 32 registers: 12 multiply and 12 add chains; 16 registers: 7 and 7.
__attribute__((target("avx512f"))) double peak_512(long iterations) {
    TAVIK_PEAK_BODY(__m512d, _mm512_set1_pd, _mm512_mul_pd, _mm512_add_pd, 8, 12)
}
__attribute__((target("avx2"))) double peak_256(long iterations) {
    TAVIK_PEAK_BODY(__m256d, _mm256_set1_pd, _mm256_mul_pd, _mm256_add_pd, 4, 7)
}
double peak_128(long iterations) { TAVIK_PEAK_BODY(__m128d, _mm_set1_pd, _mm_mul_pd, _mm_add_pd, 2, 7) }
#endif

std::vector<std::size_t> parse_list(const char* text) {
    std::vector<std::size_t> out;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        out.push_back(std::strtoul(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0 && !(a[i] != a[i] && b[i] != b[i])) return false;
    return true;
}

struct Row {
    std::size_t n;
    int threads;
    const char* what;
    double flops, literal_s, fast_s, fast_cpu_s;
    bool same;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {500, 1000, 2000}, thread_counts = {1, 2};
    int repeats = 3, literal_repeats = 1;
    const tavik::KernelSet* ks = &tavik::kernels();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--sizes") sizes = parse_list(argv[i + 1]);
        else if (opt == "--threads") thread_counts = parse_list(argv[i + 1]);
        else if (opt == "--repeats") repeats = std::atoi(argv[i + 1]);
        else if (opt == "--literal-repeats") literal_repeats = std::atoi(argv[i + 1]);
        else if (opt == "--simd") {
            for (const tavik::KernelSet* s : tavik::supported_kernel_sets())
                if (std::strcmp(s->name, argv[i + 1]) == 0) ks = s;
        }
    }

    // The peak of the kernel set's vector width, measured here, and the
    // nominal figure for that width: two vector ports at about 3.5 GHz
    // (56 GFLOP/s with 512-bit vectors, 41 as measured with 256-bit, 21
    // with 128-bit).
    double peak = 0.0;
    const double nominal = ks->vector_bits == 512 ? 56.0 : ks->vector_bits == 256 ? 41.0 : 21.0;
#if TAVIK_X86_KERNELS
    for (int r = 0; r < 3; ++r)
        peak = std::max(peak, ks->vector_bits == 512   ? peak_512(100000000)
                              : ks->vector_bits == 256 ? peak_256(100000000)
                                                       : peak_128(100000000));
#endif
    std::printf("kernels: %s (%d-bit vectors)\n", ks->name, ks->vector_bits);
    std::printf("no-FMA peak per core with %d-bit vectors: measured %.1f GFLOP/s (independent chains of separate\n"
                "multiplies and adds), nominal %.0f GFLOP/s (two vector ports at 3.5 GHz)\n\n",
                ks->vector_bits, peak, nominal);
    std::printf("%5s %2s  %-11s %10s %10s %8s %8s %7s %7s %8s %6s %9s\n", "n", "T", "", "literal s", "fast s",
                "GFLOP/s", "lit GF/s", "%meas", "%nomin", "speed-up", "cores", "GF/cpu-s");

    std::vector<Row> rows;
    for (std::size_t n : sizes) {
        std::mt19937_64 rng(n);
        std::normal_distribution<double> normal;
        std::vector<double> x(n * 2), y(n * 2), z(n);
        for (double& v : x) v = normal(rng);
        for (std::size_t i = 0; i < n; ++i) y[i] = x[i] + normal(rng), y[i + n] = normal(rng);
        for (double& v : z) v = normal(rng);
        const tavik::SquareMatrix dx = tavik::distance_matrix(x.data(), n, 2, false, 1.0);
        const tavik::SquareMatrix dy = tavik::distance_matrix(y.data(), n, 2, false, 1.0);
        const tavik::SquareMatrix kern = tavik::kernel_matrix(z.data(), n, 1, 0.3989422804014327);
        const std::vector<double> row_sums = tavik::kernel_row_sums(kern, n);
        std::vector<std::int32_t> idx(n * 2);
        for (auto& v : idx) v = static_cast<std::int32_t>(rng() % n);
        const double n3 = static_cast<double>(n) * n * n;

        for (std::size_t threads_u : thread_counts) {
            const int threads = static_cast<int>(threads_u);
            // Correlation.
            std::vector<double> lit(n), fast(n);
            const Timing lc = best_of(literal_repeats, [&] {
                tavik::literal::local_cdcor_all(dx.data(), dy.data(), kern.data(), row_sums.data(), n, threads,
                                                lit.data());
            });
            const Timing fc = best_of(repeats, [&] {
                tavik::local_cdcor_all(dx.data(), dy.data(), kern.data(), row_sums.data(), n, threads, fast.data(),
                                       *ks);
            });
            rows.push_back({n, threads, "correlation", 10 * n3, lc.wall, fc.wall, fc.cpu, same_bits(lit, fast)});

            // Statistic.
            std::vector<double> m(n * n), qy(n), qxy(n), cxy(n), qx(n);
            std::vector<double> m2(n * n), qy2(n), qxy2(n), cxy2(n), qx2(n);
            double stat_lit = 0, stat_fast = 0;
            const Timing ls = best_of(literal_repeats, [&] {
                tavik::literal::observed_sums(dx.data(), dy.data(), kern.data(), n, threads, m.data(), qy.data(),
                                              qxy.data(), cxy.data(), qx.data());
                stat_lit = tavik::test_statistic(qxy.data(), cxy.data(), qx.data(), qy.data(), row_sums.data(), n,
                                                 nullptr);
            });
            const Timing fs = best_of(repeats, [&] {
                tavik::observed_sums(dx.data(), dy.data(), kern.data(), n, threads, m2.data(), qy2.data(),
                                     qxy2.data(), cxy2.data(), qx2.data(), *ks);
                stat_fast = tavik::test_statistic(qxy2.data(), cxy2.data(), qx2.data(), qy2.data(), row_sums.data(),
                                                  n, nullptr);
            });
            rows.push_back({n, threads, "statistic", 6 * n3, ls.wall, fs.wall, fs.cpu,
                            same_bits(m, m2) && same_bits({stat_lit}, {stat_fast})});

            // Bootstrap replicates: as many as threads, run together.
            const std::size_t reps = static_cast<std::size_t>(threads);
            std::vector<std::int32_t> indices(n * reps);
            for (auto& v : indices) v = static_cast<std::int32_t>(rng() % n);
            std::vector<double> bl, bf;
            const Timing lb = best_of(literal_repeats, [&] {
                bl = tavik::literal::bootstrap_replicates(n, reps, dx.data(), dy.data(), kern.data(),
                                                          row_sums.data(), m.data(), qy.data(), indices.data(),
                                                          threads);
            });
            const Timing fb = best_of(repeats, [&] {
                bf = tavik::bootstrap_replicates(n, reps, dx.data(), dy.data(), kern.data(), row_sums.data(),
                                                 m.data(), qy.data(), indices.data(), threads, *ks);
            });
            rows.push_back({n, threads, "replicate", 4 * n3, lb.wall / reps, fb.wall / reps, fb.cpu / reps,
                            same_bits(bl, bf)});

            for (std::size_t r = rows.size() - 3; r < rows.size(); ++r) {
                const Row& row = rows[r];
                // A replicate's time is per replicate, `threads` of them running at once.
                const double rate = row.flops / row.fast_s / 1e9;
                const double lit_rate = row.flops / row.literal_s / 1e9;
                std::printf("%5zu %2d  %-11s %10.4f %10.4f %8.1f %8.1f %6.0f%% %6.0f%% %7.1fx %6.2f %9.1f%s\n",
                            row.n, row.threads, row.what, row.literal_s, row.fast_s, rate, lit_rate,
                            peak > 0 ? 100.0 * rate / (peak * row.threads) : 0.0,
                            100.0 * rate / (nominal * row.threads), row.literal_s / row.fast_s,
                            row.fast_cpu_s / row.fast_s, row.flops / row.fast_cpu_s / 1e9,
                            row.same ? "" : "  RESULTS DIFFER");
                std::fflush(stdout);
            }
        }
    }
    for (const Row& row : rows)
        if (!row.same) return 1;
    return 0;
}
