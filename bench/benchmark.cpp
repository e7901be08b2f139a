// Speed of the package's kernels, as shares of the processor's measured
// peak, against a plain baseline; the distance step for wide data; and the
// peak memory of a test for several thread counts.
//
// For each kernel set asked for (by default the widest and, if narrower than
// that, the 256-bit one), each n and each thread count T: the correlation
// (all n local values), the test statistic (m and quad_y, the three weighted
// sums, the statistic) and one bootstrap replicate (gather of the resampled
// distances, the three weighted sums, the statistic; with T threads, T
// replicates run at once and the time is per replicate), each the best of
// several runs. GFLOP/s count 10 n^3, 6 n^3 and 4 n^3. "%peak" is the share
// of T times the no-FMA peak of one core at the set's vector width, measured
// in the same run by independent chains of separate vector multiplies and
// adds. "x1T" is the rate over the same row's rate with one thread. "base"
// is the baseline: the literal loops written so that an ordinary build keeps
// their accumulators in registers (src/core/reference/baseline.h), same bits. "cores" is
// the processor time of the fast run over its wall time (T when the run had
// its T cores to itself, less when other processes took some; the GFLOP/s
// then understate the kernels) and "GF/cpu-s" the operations per second of
// processor time the run obtained, and "%cpu-pk" that rate's share of the
// peak per second of processor time (on a shared machine, the share of the
// peak while the kernels ran; a lower bound, as it counts the time threads
// wait for each other). Every fast result is checked bit for bit
// against the baseline's (and the C++ test checks the baseline against the
// literal loops).
//
// The distance step: the distance matrix of an n-by-p X (p = --distance-cols)
// and the kernel weights of a one-column Z, against the correlation's time
// for the same n and T: "share" is the steps' time over the correlation's
// step alone, "of all" their part of the whole computation (steps and
// correlation), as a call of cdcor() with that X spends it.
//
// Beside each set's table, the correlation's two kernels alone, on data that
// stay in the caches (bench/kernels_in_cache.inc), as shares of the same
// probe, and the share of the peak the correlation could reach at their
// rates.
//
// The memory: the peak resident size of a child process that runs the test
// (distances, kernel weights, statistic, two bootstrap replicates) for n =
// --memory-size and each of --memory-threads, beside the limit 64 n^2 bytes
// + 256 MB.
//
// Usage: benchmark [--sizes 1000,2000] [--threads 1,2] [--repeats 3]
//                  [--baseline-repeats 1] [--simd widest,avx2|avx512|avx2|portable]
//                  [--distance-cols 1000] [--memory-size 3000] [--memory-threads 2,8,32]
//                  [--blocking product_chunk,product_depth,sums_chunk,sums_depth_pairs,correlation_depth,
//                              correlation_rows[,means_depth]]
// A repeat count or a size list of 0 skips that part.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../src/core/cdcor.h"
#include "../src/core/cdcov.h"
#include "../src/core/matrices.h"
#include "../src/core/reference/baseline.h"
#include "../src/core/reference/literal.h"

extern char** environ;

// GFLOP/s of one core.
struct CorrelationKernelRates {
    double covariance, row_means;
};

// bench/kernels_in_cache.inc in each kernel set's namespace, compiled
// for its instructions through the list of widths that compiles the sets
// themselves (src/core/kernels/each_width.inc; bench/run.sh puts bench/ on
// the quoted include path).
namespace tavik {
#define TAVIK_WIDTH_BODY "kernels_in_cache.inc"
#include "../src/core/kernels/each_width.inc"
#undef TAVIK_WIDTH_BODY
}  // namespace tavik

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

// The fastest of at least `repeats` runs (wall time), with its processor
// time. Short runs are repeated until they have taken two seconds (at most 25
// runs): on a machine shared with other work, the fastest of many short runs
// is the one that had its cores to itself.
Timing best_of(int repeats, const std::function<void()>& run) {
    Timing best;
    double spent = 0.0;
    for (int r = 0; r < 25 && (r < repeats || (repeats > 0 && spent < 2.0)); ++r) {
        const double c0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = process_cpu_seconds() - c0;
        spent += wall;
        if (wall < best.wall) best = Timing{wall, cpu};
    }
    return best;
}

// The no-FMA peak of one core: independent chains of separate vector
// multiplies and adds (as many of each), the operands hidden from the
// compiler so that nothing is folded.
#if TAVIK_X86_KERNELS
#define TAVIK_PEAK_BODY(VEC, SET1, MUL, ADD, LANES, CHAINS)                                                      \
    VEC c = SET1(1.0), z = SET1(0.0);                                                                            \
    __asm__ volatile("" : "+v"(c), "+v"(z));                                                                     \
    VEC m[CHAINS], a[CHAINS];                                                                                    \
    _Pragma("GCC unroll 16") for (int k = 0; k < CHAINS; ++k) m[k] = a[k] = SET1(k + 1.0);                       \
    const double c0 = process_cpu_seconds();                                                                     \
    const auto t0 = std::chrono::steady_clock::now();                                                            \
    for (long i = 0; i < iterations; ++i) {                                                                      \
        _Pragma("GCC unroll 16") for (int k = 0; k < CHAINS; ++k) {                                              \
            m[k] = MUL(m[k], c);                                                                                 \
            a[k] = ADD(a[k], z);                                                                                 \
        }                                                                                                        \
    }                                                                                                            \
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();               \
    peak_cpu_rate = 2.0 * CHAINS * LANES * static_cast<double>(iterations) / (process_cpu_seconds() - c0) / 1e9; \
    VEC sum = SET1(0.0);                                                                                         \
    _Pragma("GCC unroll 16") for (int k = 0; k < CHAINS; ++k) sum = ADD(sum, ADD(m[k], a[k]));                   \
    double out[LANES];                                                                                           \
    std::memcpy(out, &sum, sizeof out);                                                                          \
    sink = out[0];                                                                                               \
    return 2.0 * CHAINS * LANES * static_cast<double>(iterations) / s / 1e9;

volatile double sink;
double peak_cpu_rate;  // of the last probe: per second of processor time
// 32 registers: 12 multiply and 12 add chains; 16 registers: 7 and 7.
__attribute__((target("avx512f"))) double peak_512(long iterations) {
    TAVIK_PEAK_BODY(__m512d, _mm512_set1_pd, _mm512_mul_pd, _mm512_add_pd, 8, 12)
}
__attribute__((target("avx2"))) double peak_256(long iterations) {
    TAVIK_PEAK_BODY(__m256d, _mm256_set1_pd, _mm256_mul_pd, _mm256_add_pd, 4, 7)
}
// 256-bit vectors with the 32 registers of AVX-512VL: 12 and 12 chains. Code
// built for AVX2 has 16 registers; on processors whose adders and
// multipliers need more than seven chains each to fill, this is the higher
// figure.
__attribute__((target("avx512vl"))) double peak_256_wide(long iterations) {
    TAVIK_PEAK_BODY(__m256d, _mm256_set1_pd, _mm256_mul_pd, _mm256_add_pd, 4, 12)
}
double peak_128(long iterations){TAVIK_PEAK_BODY(__m128d, _mm_set1_pd, _mm_mul_pd, _mm_add_pd, 2, 7)}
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

// The processor's model name and the flags that matter here.
void print_processor() {
    std::ifstream info("/proc/cpuinfo");
    std::string line, model = "unknown", flags;
    while (std::getline(info, line)) {
        if (model == "unknown" && line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
        if (flags.empty() && line.rfind("flags", 0) == 0) flags = line.substr(line.find(':') + 2);
    }
    std::string shown;
    for (const char* f : {"sse2", "avx", "avx2", "fma", "avx512f", "avx512dq", "avx512vl"})
        if ((" " + flags + " ").find(std::string(" ") + f + " ") != std::string::npos)
            shown += std::string(" ") + f;
    std::printf("processor: %s, %ld online, flags:%s\n", model.c_str(), sysconf(_SC_NPROCESSORS_ONLN),
                shown.c_str());
}

struct Data {
    std::size_t n;
    tavik::SquareMatrix dx, dy, kern;
    std::vector<double> row_sums;
};

Data make_data(std::size_t n) {
    std::mt19937_64 rng(n);
    std::normal_distribution<double> normal;
    std::vector<double> x(n * 2), y(n * 2), z(n);
    for (double& v : x) v = normal(rng);
    for (std::size_t i = 0; i < n; ++i) y[i] = x[i] + normal(rng), y[i + n] = normal(rng);
    for (double& v : z) v = normal(rng);
    Data d;
    d.n = n;
    d.dx = tavik::distance_matrix(x.data(), n, 2, false, 1.0, 2);
    d.dy = tavik::distance_matrix(y.data(), n, 2, false, 1.0, 2);
    d.kern = tavik::kernel_matrix(z.data(), n, 1, 0.3989422804014327, 2);
    d.row_sums = tavik::kernel_row_sums(d.kern, n);
    return d;
}

// The child of the memory measurement: a whole test at n with `threads`.
int memory_child(std::size_t n, int threads) {
    const Data d = make_data(n);
    std::vector<double> m(n * n), qy(n), qxy(n), cxy(n), qx(n);
    tavik::observed_sums(d.dx.data(), d.dy.data(), d.kern.data(), n, threads, m.data(), qy.data(), qxy.data(),
                         cxy.data(), qx.data());
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> uniform;
    const std::vector<std::int32_t> idx =
        tavik::draw_bootstrap_indices(d.kern.data(), n, 2, [&] { return uniform(rng); });
    const std::vector<double> boot =
        tavik::bootstrap_replicates(n, 2, d.dx.data(), d.dy.data(), d.kern.data(), d.row_sums.data(), m.data(),
                                    qy.data(), idx.data(), threads);
    return boot.size() == 2 ? 0 : 1;
}

// Runs this program as a memory child and returns its peak resident size in
// bytes (0 if it failed).
double child_peak_bytes(std::size_t n, int threads) {
    const std::string n_text = std::to_string(n), t_text = std::to_string(threads);
    char exe[] = "/proc/self/exe", flag[] = "--memory-child";
    char* args[] = {exe, flag, const_cast<char*>(n_text.c_str()), const_cast<char*>(t_text.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0) return 0.0;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0.0;
    return 1024.0 * static_cast<double>(usage.ru_maxrss);
}

struct Row {
    std::size_t n;
    int threads;
    const char* what;
    double flops, base_s, fast_s, fast_cpu_s;
    bool same;
};

// The peak of one core: the best of three probes, per second of wall time
// and per second of the processor time the probe got (the same on a quiet
// machine; on a shared one the second is the core's own speed).
struct Peak {
    double wall = 0.0, cpu = 0.0;
};

Peak peak_of(int bits) {
    Peak peak;
#if TAVIK_X86_KERNELS
    for (int r = 0; r < 3; ++r) {
        const double rate = bits == 512   ? peak_512(100000000)
                            : bits == 256 ? peak_256(100000000)
                                          : peak_128(100000000);
        peak.wall = std::max(peak.wall, rate);
        peak.cpu = std::max(peak.cpu, peak_cpu_rate);
    }
#else
    (void)bits;
#endif
    return peak;
}

// The correlation's kernels of one kernel set on data in the caches
// (bench/kernels_in_cache.inc); zeros for a set it does not know.
CorrelationKernelRates correlation_kernels_in_cache(const tavik::MacroKernels& simd) {
    const int rounds = 10;
    const double seconds = 0.05;
#if TAVIK_X86_KERNELS
    if (std::strcmp(simd.name, "avx512") == 0)
        return tavik::simd_avx512::correlation_kernels_in_cache(rounds, seconds);
    if (std::strcmp(simd.name, "avx2") == 0)
        return tavik::simd_avx2::correlation_kernels_in_cache(rounds, seconds);
#endif
    if (std::strcmp(simd.name, "portable") == 0)
        return tavik::simd_portable::correlation_kernels_in_cache(rounds, seconds);
    return CorrelationKernelRates{0.0, 0.0};
}

// The table of one kernel set; returns false if any result differs.
bool simd_table(const tavik::MacroKernels& simd, const std::vector<std::size_t>& sizes,
                const std::vector<std::size_t>& thread_counts, int repeats, int base_repeats) {
    const Peak probe = peak_of(simd.vector_bits);
    const double peak = probe.wall;
    double wide = 0.0;
#if TAVIK_X86_KERNELS
    if (simd.vector_bits == 256 && __builtin_cpu_supports("avx512vl"))
        for (int r = 0; r < 3; ++r) wide = std::max(wide, (peak_256_wide(100000000), peak_cpu_rate));
#endif
    const tavik::CacheBlocking b = simd.blocking();
    std::printf(
        "\nkernel set: %s (%d-bit vectors); no-FMA peak per core measured now: %.1f GFLOP/s "
        "(%.1f per second of processor time)\n"
        "blocking: products %zu columns by %zu deep, sums %zu columns by %zu pairs deep, correlation %zu deep "
        "by %zu rows, row means %zu deep\n",
        simd.name, simd.vector_bits, peak, probe.cpu, b.product_chunk, b.product_depth, b.sums_chunk,
        b.sums_depth_pairs, b.correlation_depth, b.correlation_rows, b.means_depth);
    if (wide > 0)
        std::printf(
            "(256-bit vectors with the 32 registers of AVX-512VL, which code for AVX2 cannot use: %.1f GFLOP/s "
            "per second of processor time)\n",
            wide);
    // The correlation is 6 n^3 operations of covariance sums and 4 n^3 of row
    // means: at these two rates, as shares c and m of the peak, it takes
    // (6 / c + 4 / m) / 10 times as long as at the peak, before any row comes
    // from memory or anything else runs.
    const CorrelationKernelRates alone = correlation_kernels_in_cache(simd);
    if (alone.covariance <= 0 || alone.row_means <= 0)
        std::printf("correlation's kernels alone: not measured for this set\n");
    else if (peak > 0)
        std::printf(
            "correlation's kernels alone, data in the caches: covariance sums %.1f GFLOP/s (%.0f%%), row means "
            "%.1f (%.0f%%); so the correlation at most %.0f%%\n",
            alone.covariance, 100.0 * alone.covariance / peak, alone.row_means, 100.0 * alone.row_means / peak,
            100.0 * 10.0 / (6.0 * peak / alone.covariance + 4.0 * peak / alone.row_means));
    std::printf("%5s %2s  %-11s %9s %9s %8s %8s %6s %5s %8s %6s %9s %6s\n", "n", "T", "", "base s", "fast s",
                "GFLOP/s", "base GF", "%peak", "x1T", "speed-up", "cores", "GF/cpu-s", "%cpu-pk");
    bool all_same = true;
    for (std::size_t n : sizes) {
        const Data d = make_data(n);
        const double n3 = static_cast<double>(n) * n * n;
        std::mt19937_64 rng(n + 1);
        std::vector<Row> rows;
        for (std::size_t threads_u : thread_counts) {
            const int threads = static_cast<int>(threads_u);
            const bool base = base_repeats > 0;
            // Correlation.
            std::vector<double> lit(n), fast(n);
            const Timing bc = best_of(base_repeats, [&] {
                tavik::literal::local_cdcor_all(d.dx.data(), d.dy.data(), d.kern.data(), d.row_sums.data(), n,
                                                threads, lit.data());
            });
            const Timing fc = best_of(repeats, [&] {
                tavik::local_cdcor_all(d.dx.data(), d.dy.data(), d.kern.data(), d.row_sums.data(), n, threads,
                                       fast.data(), simd);
            });
            rows.push_back(
                {n, threads, "correlation", 10 * n3, bc.wall, fc.wall, fc.cpu, !base || same_bits(lit, fast)});

            // Statistic.
            std::vector<double> m(n * n), qy(n), qxy(n), cxy(n), qx(n);
            std::vector<double> m2(n * n), qy2(n), qxy2(n), cxy2(n), qx2(n);
            double stat_base = 0, stat_fast = 0;
            const Timing bs = best_of(base_repeats, [&] {
                tavik::baseline::observed_sums(d.dx.data(), d.dy.data(), d.kern.data(), n, threads, m.data(),
                                               qy.data(), qxy.data(), cxy.data(), qx.data());
                stat_base = tavik::test_statistic(qxy.data(), cxy.data(), qx.data(), qy.data(), d.row_sums.data(),
                                                  n, nullptr);
            });
            const Timing fs = best_of(repeats, [&] {
                tavik::observed_sums(d.dx.data(), d.dy.data(), d.kern.data(), n, threads, m2.data(), qy2.data(),
                                     qxy2.data(), cxy2.data(), qx2.data(), simd);
                stat_fast = tavik::test_statistic(qxy2.data(), cxy2.data(), qx2.data(), qy2.data(),
                                                  d.row_sums.data(), n, nullptr);
            });
            rows.push_back({n, threads, "statistic", 6 * n3, bs.wall, fs.wall, fs.cpu,
                            !base || (same_bits(m, m2) && same_bits({stat_base}, {stat_fast}))});

            // Bootstrap replicates: as many as threads, run together.
            const std::size_t reps = static_cast<std::size_t>(threads);
            std::vector<std::int32_t> indices(n * reps);
            for (auto& v : indices) v = static_cast<std::int32_t>(rng() % n);
            std::vector<double> bb, bf;
            const Timing bb_t = best_of(base_repeats, [&] {
                bb = tavik::baseline::bootstrap_replicates(n, reps, d.dx.data(), d.dy.data(), d.kern.data(),
                                                           d.row_sums.data(), m2.data(), qy2.data(),
                                                           indices.data(), threads);
            });
            const Timing fb = best_of(repeats, [&] {
                bf = tavik::bootstrap_replicates(n, reps, d.dx.data(), d.dy.data(), d.kern.data(),
                                                 d.row_sums.data(), m2.data(), qy2.data(), indices.data(),
                                                 threads, simd);
            });
            rows.push_back({n, threads, "replicate", 4 * n3, bb_t.wall / reps, fb.wall / reps, fb.cpu / reps,
                            !base || same_bits(bb, bf)});

            for (std::size_t r = rows.size() - 3; r < rows.size(); ++r) {
                const Row& row = rows[r];
                const double rate = row.flops / row.fast_s / 1e9;
                double one = 0.0;
                for (const Row& other : rows)
                    if (other.threads == 1 && std::strcmp(other.what, row.what) == 0)
                        one = other.flops / other.fast_s / 1e9;
                char base_s[16] = "-", base_rate[16] = "-", speed_up[16] = "-";
                if (base) {
                    std::snprintf(base_s, sizeof base_s, "%.4f", row.base_s);
                    std::snprintf(base_rate, sizeof base_rate, "%.1f", row.flops / row.base_s / 1e9);
                    std::snprintf(speed_up, sizeof speed_up, "%.1fx", row.base_s / row.fast_s);
                }
                char scaling[16] = "-";
                if (one > 0) std::snprintf(scaling, sizeof scaling, "%.2f", rate / one);
                const double cpu_rate = row.flops / row.fast_cpu_s / 1e9;
                std::printf("%5zu %2d  %-11s %9s %9.4f %8.1f %8s %5.0f%% %5s %8s %6.2f %9.1f %5.0f%%%s\n", row.n,
                            row.threads, row.what, base_s, row.fast_s, rate, base_rate,
                            peak > 0 ? 100.0 * rate / (peak * row.threads) : 0.0, scaling, speed_up,
                            row.fast_cpu_s / row.fast_s, cpu_rate,
                            probe.cpu > 0 ? 100.0 * cpu_rate / probe.cpu : 0.0,
                            row.same ? "" : "  RESULTS DIFFER");
                std::fflush(stdout);
                all_same = all_same && row.same;
            }
        }
    }
    return all_same;
}

// The distance step at n = 1000 with p columns: X's distances and Z's
// kernel weights, against the correlation at the same n, with one
// kernel set. Each term of a distance is a subtraction, a multiply and
// an add: two of the three go to the adders, so where the processor has as
// many adders as multipliers the step can reach at most 3/4 of the peak,
// printed beside it.
void distance_table(const tavik::MacroKernels& simd, std::size_t p, const std::vector<std::size_t>& thread_counts,
                    int repeats) {
    const std::size_t n = 1000;
    std::mt19937_64 rng(p);
    std::normal_distribution<double> normal;
    std::vector<double> x(n * p), z(n);
    for (double& v : x) v = normal(rng);
    for (double& v : z) v = normal(rng);
    const Data d = make_data(n);
    const double peak = peak_of(simd.vector_bits).wall;
    std::printf("\ndistance step, n = %zu, X with p = %zu columns, Z with 1 (kernels: %s)\n", n, p, simd.name);
    std::printf("%2s %10s %10s %10s %8s %8s %13s %6s %6s\n", "T", "distance s", "weights s", "correl. s", "share",
                "of all", "GF/s (3np^2/2)", "%peak", "cores");
    tavik::InterruptSignal& none = tavik::InterruptSignal::none();
    for (std::size_t threads_u : thread_counts) {
        const int threads = static_cast<int>(threads_u);
        const Timing td =
            best_of(repeats, [&] { tavik::distance_matrix(x.data(), n, p, false, 1.0, threads, none, simd); });
        const Timing tk =
            best_of(repeats, [&] { tavik::kernel_matrix(z.data(), n, 1, 0.4, threads, none, simd); });
        std::vector<double> local(n);
        const Timing tc = best_of(repeats, [&] {
            tavik::local_cdcor_all(d.dx.data(), d.dy.data(), d.kern.data(), d.row_sums.data(), n, threads,
                                   local.data(), simd);
        });
        const double rate = 1.5 * n * n * p / td.wall / 1e9;
        const double steps = td.wall + tk.wall;
        std::printf("%2d %10.4f %10.4f %10.4f %7.1f%% %7.1f%% %13.1f %5.0f%% %6.2f\n", threads, td.wall, tk.wall,
                    tc.wall, 100.0 * steps / tc.wall, 100.0 * steps / (steps + tc.wall), rate,
                    peak > 0 ? 100.0 * rate / (peak * threads) : 0.0, td.cpu / td.wall);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--memory-child") == 0)
        return memory_child(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
    std::vector<std::size_t> sizes = {1000, 2000}, thread_counts = {1, 2}, memory_threads = {2, 8, 32};
    int repeats = 3, base_repeats = 1;
    std::size_t distance_cols = 1000, memory_size = 3000;
    std::vector<const tavik::MacroKernels*> sets;
    std::vector<std::size_t> blocking;
    const std::vector<const tavik::MacroKernels*> supported = tavik::supported_macro_kernels();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--sizes") sizes = parse_list(argv[i + 1]);
        else if (opt == "--threads") thread_counts = parse_list(argv[i + 1]);
        else if (opt == "--repeats") repeats = std::atoi(argv[i + 1]);
        else if (opt == "--baseline-repeats") base_repeats = std::atoi(argv[i + 1]);
        else if (opt == "--distance-cols") distance_cols = std::strtoul(argv[i + 1], nullptr, 10);
        else if (opt == "--memory-size") memory_size = std::strtoul(argv[i + 1], nullptr, 10);
        else if (opt == "--memory-threads") memory_threads = parse_list(argv[i + 1]);
        else if (opt == "--blocking") blocking = parse_list(argv[i + 1]);
        else if (opt == "--simd") {
            for (const char* p = argv[i + 1]; *p;) {
                const char* end = std::strchr(p, ',');
                const std::string name = end ? std::string(p, end) : std::string(p);
                for (const tavik::MacroKernels* s : supported)
                    if (name == s->name || (name == "widest" && s == supported.front())) sets.push_back(s);
                p = end ? end + 1 : p + name.size();
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (sets.empty()) {
        sets.push_back(supported.front());
        for (const tavik::MacroKernels* s : supported)
            if (s->vector_bits == 256 && s != supported.front()) sets.push_back(s);
    }
    sizes.erase(std::remove(sizes.begin(), sizes.end(), std::size_t{0}), sizes.end());
    // Six values keep each set's own depth of the row means.
    if (blocking.size() == 6 || blocking.size() == 7)
        for (const tavik::MacroKernels* s : sets)
            s->use_blocking(tavik::CacheBlocking{blocking[0], blocking[1], blocking[2], blocking[3], blocking[4],
                                                 blocking[5],
                                                 blocking.size() == 7 ? blocking[6] : s->blocking().means_depth});
    print_processor();
    const tavik::CacheSizes caches = tavik::detect_cache_sizes();
    std::printf("caches per core: level 1 data %zu KiB, level 2 %zu KiB\n", caches.level1 >> 10,
                caches.level2 >> 10);
    if (!memory_threads.empty() && memory_size > 0) {
        const double n2 = static_cast<double>(memory_size) * memory_size;
        const double limit = 64.0 * n2 + 256.0 * 1024 * 1024;
        std::printf("\npeak resident memory of a test, n = %zu (limit 64 n^2 bytes + 256 MB = %.0f MB):\n",
                    memory_size, limit / 1048576.0);
        for (std::size_t t : memory_threads) {
            const double bytes = child_peak_bytes(memory_size, static_cast<int>(t));
            std::printf("  threads %3zu: %6.0f MB = %5.1f n^2 bytes%s\n", t, bytes / 1048576.0, bytes / n2,
                        bytes <= 0      ? "  FAILED"
                        : bytes > limit ? "  OVER THE LIMIT"
                                        : "");
            std::fflush(stdout);
        }
    }
    if (distance_cols > 0 && !thread_counts.empty())
        for (const tavik::MacroKernels* simd : sets) distance_table(*simd, distance_cols, thread_counts, repeats);
    bool same = true;
    for (const tavik::MacroKernels* simd : sets)
        if (!sizes.empty()) same = simd_table(*simd, sizes, thread_counts, repeats, base_repeats) && same;
    return same ? 0 : 1;
}
