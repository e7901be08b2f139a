// Every kernel set this processor supports against the literal loops, bit
// for bit, through the package's own drivers and at several thread counts.
//
// The cases cover odd and even n and the tail of every tile and block size
// (row tiles of 2 and 4, panels of 3 to 48 columns, correlation blocks of 4
// to 16 observations, row blocks of 64, the column chunks and j depths of the
// processor's cache blocking and of a tiny and a huge one), NaN and infinite
// distances and kernel weights, subnormal kernel weights, and small weights
// whose pieces of every O(n^3) sum run with subnormal numbers flushed, or
// (X constant) run again in IEEE arithmetic (the test counts them, through
// the test hooks); both schedules
// of the bootstrap; the distance and kernel weight matrices; the benchmark's
// baseline; and the kernels' memory bounds. Prints one line per failure and
// ends with "N passed, N failed".
// The test hooks count the pieces run with subnormal numbers flushed.
#define TAVIK_TEST_HOOKS 1

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../../src/core/cdcor.h"
#include "../../src/core/cdcov.h"
#include "../../src/core/dcov.h"
#include "../../src/core/early_stop.h"
#include "../../src/core/local_linear.h"
#include "../../src/core/bandwidth_cv.h"
#include "../../src/core/low_rank.h"
#include "../../src/core/reference/literal.h"
#include "../../src/core/matrices.h"
#include "../../src/core/reference/baseline.h"

namespace {

int passed = 0, failed = 0;

// Same bits; two NaNs count as equal whatever their payloads (the compiler
// may swap the operands of a commutative operation, which only ever changes
// which of two NaNs comes out).
bool same(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Vectors of doubles with any allocator (the n-by-n matrices have their own).
template <class Want, class Got>
void check(const std::string& what, const Want& want, const Got& got) {
    std::size_t bad = want.size() == got.size() ? 0 : 1;
    std::size_t first = 0;
    for (std::size_t i = 0; i < want.size() && i < got.size(); ++i)
        if (!same(want[i], got[i]) && bad++ == 0) first = i;
    if (bad == 0) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("FAIL %s: %zu of %zu differ; first at %zu: %.17g vs %.17g\n", what.c_str(), bad, want.size(),
                first, first < want.size() ? want[first] : 0.0, first < got.size() ? got[first] : 0.0);
}

struct Case {
    const char* name;
    std::size_t n;
    std::size_t x_cols, z_cols;
    double kernel_scale;
    double z_spread;  // 40 gives kernel weights down to the subnormal range
    int specials;     // 1: NaN and infinite distances; 2: NaN and infinite kernel weights
    double x_scale = 1.0;  // the units of x: 1e-160 gives distances of X below 2^-511
    // An observation whose z is moved to `isolated_z` (from a z_spread near
    // 0): its kernel weights are subnormal for every other observation but
    // its own, so its rows' pieces after the first must not be flushed.
    std::size_t isolated = static_cast<std::size_t>(-1);
    double isolated_z = 0.0;
};

struct Data {
    std::size_t n;
    tavik::SquareMatrix dx, dy, kern;
    std::vector<double> row_sums;
};

Data make_data(const Case& c, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    const std::size_t n = c.n;
    std::vector<double> x(n * c.x_cols), y(n * 2), z(n * c.z_cols);
    for (double& v : x) v = normal(rng) * c.x_scale;
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = x[i] + 0.5 * normal(rng);
        y[i + n] = normal(rng);
    }
    for (double& v : z) v = c.z_spread * normal(rng);
    if (c.isolated < n)
        for (std::size_t k = 0; k < c.z_cols; ++k) z[k * n + c.isolated] = c.isolated_z;
    Data d;
    d.n = n;
    d.dx = tavik::distance_matrix(x.data(), n, c.x_cols, false, 1.0);
    d.dy = tavik::distance_matrix(y.data(), n, 2, false, 0.5);
    d.kern = tavik::kernel_matrix(z.data(), n, c.z_cols, c.kernel_scale);
    if (c.specials == 1 && n >= 3) {
        const double inf = std::numeric_limits<double>::infinity();
        d.dx[1 * n + 2] = d.dx[2 * n + 1] = std::numeric_limits<double>::quiet_NaN();
        d.dy[(n - 1) * n + 0] = d.dy[0 * n + (n - 1)] = inf;
    }
    if (c.specials == 2 && n >= 3) {
        d.kern[0 * n + (n - 1)] = std::numeric_limits<double>::infinity();
        d.kern[(n - 2) * n + 1] = std::numeric_limits<double>::quiet_NaN();
    }
    d.row_sums = tavik::kernel_row_sums(d.kern, n);
    return d;
}

std::vector<std::int32_t> random_indices(std::size_t n, std::size_t replicates, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::int32_t> idx(n * replicates);
    for (auto& v : idx) v = static_cast<std::int32_t>(rng() % n);
    return idx;
}

void run_case(const Case& c, const std::vector<const tavik::MacroKernels*>& sets) {
    const Data d = make_data(c, static_cast<std::uint32_t>(1000 + c.n));
    const std::size_t n = d.n;
    const std::size_t replicates = 3;
    const std::vector<std::int32_t> idx = random_indices(n, replicates, static_cast<std::uint32_t>(7 * n + 1));

    // The literal reference.
    std::vector<double> m(n * n), quad_y(n), quad_xy(n), cross_xy(n), quad_x(n), local(n), cdc(n);
    tavik::literal::observed_sums(d.dx.data(), d.dy.data(), d.kern.data(), n, 1, m.data(), quad_y.data(),
                                  quad_xy.data(), cross_xy.data(), quad_x.data());
    const double stat = tavik::literal::test_statistic(quad_xy.data(), cross_xy.data(), quad_x.data(),
                                                       quad_y.data(), d.row_sums.data(), n, local.data());
    const std::vector<double> boot =
        tavik::literal::bootstrap_replicates(n, replicates, d.dx.data(), d.dy.data(), d.kern.data(),
                                             d.row_sums.data(), m.data(), quad_y.data(), idx.data(), 1);
    tavik::literal::local_cdcor_all(d.dx.data(), d.dy.data(), d.kern.data(), d.row_sums.data(), n, 1, cdc.data());

    // The benchmark's baseline (the literal loops with their accumulators in
    // named variables) must give the literal bits too.
    {
        const std::string tag = std::string(c.name) + " n=" + std::to_string(n) + " baseline";
        std::vector<double> m2(n * n, -1.0), quad_y2(n, -1.0), quad_xy2(n, -1.0), cross_xy2(n, -1.0),
            quad_x2(n, -1.0);
        tavik::baseline::observed_sums(d.dx.data(), d.dy.data(), d.kern.data(), n, 2, m2.data(), quad_y2.data(),
                                       quad_xy2.data(), cross_xy2.data(), quad_x2.data());
        check(tag + " m", m, m2);
        check(tag + " quad_y", quad_y, quad_y2);
        check(tag + " quad_xy", quad_xy, quad_xy2);
        check(tag + " cross_xy", cross_xy, cross_xy2);
        check(tag + " quad_x", quad_x, quad_x2);
        check(tag + " bootstrap", boot,
              tavik::baseline::bootstrap_replicates(n, replicates, d.dx.data(), d.dy.data(), d.kern.data(),
                                                    d.row_sums.data(), m.data(), quad_y.data(), idx.data(), 2));
    }

    for (const tavik::MacroKernels* simd : sets) {
        namespace hooks = tavik::test_hooks;
        long before[hooks::kFlushedCount];
        for (int i = 0; i < hooks::kFlushedCount; ++i) before[i] = hooks::flushed_pieces[i].load();
        const auto ran = [&](hooks::FlushedComputation computation) {
            return hooks::flushed_pieces[computation].load() > before[computation];
        };
        for (int threads : {1, 2, 3}) {
            const std::string tag = std::string(c.name) + " n=" + std::to_string(n) + " " + simd->name +
                                    " threads=" + std::to_string(threads);
            std::vector<double> m2(n * n, -1.0), quad_y2(n, -1.0), quad_xy2(n, -1.0), cross_xy2(n, -1.0),
                quad_x2(n, -1.0), local2(n), cdc2(n, -1.0);
            tavik::observed_sums(d.dx.data(), d.dy.data(), d.kern.data(), n, threads, m2.data(), quad_y2.data(),
                                 quad_xy2.data(), cross_xy2.data(), quad_x2.data(), *simd);
            const double stat2 = tavik::test_statistic(quad_xy2.data(), cross_xy2.data(), quad_x2.data(),
                                                       quad_y2.data(), d.row_sums.data(), n, local2.data());
            check(tag + " m", m, m2);
            check(tag + " quad_y", quad_y, quad_y2);
            check(tag + " quad_xy", quad_xy, quad_xy2);
            check(tag + " cross_xy", cross_xy, cross_xy2);
            check(tag + " quad_x", quad_x, quad_x2);
            check(tag + " statistic", std::vector<double>{stat}, std::vector<double>{stat2});
            for (const auto schedule :
                 {tavik::BootstrapSchedule::automatic, tavik::BootstrapSchedule::replicate_per_thread,
                  tavik::BootstrapSchedule::shared_panels}) {
                const std::vector<double> boot2 = tavik::bootstrap_replicates(
                    n, replicates, d.dx.data(), d.dy.data(), d.kern.data(), d.row_sums.data(), m.data(),
                    quad_y.data(), idx.data(), threads, *simd, tavik::InterruptSignal::none(), schedule);
                check(tag + " bootstrap schedule " + std::to_string(static_cast<int>(schedule)), boot, boot2);
            }
            tavik::local_cdcor_all(d.dx.data(), d.dy.data(), d.kern.data(), d.row_sums.data(), n, threads,
                                   cdc2.data(), *simd);
            check(tag + " cdcor", cdc, cdc2);
        }
        // The small-weight fixtures must take the flushed path they are there
        // to check (on x86-64, where it exists).
        if (std::strcmp(c.name, "tiny-distances") == 0) {
            if (!ran(hooks::kSums)) {
                ++passed;
            } else {
                ++failed;
                std::printf("FAIL %s n=%zu %s: the weighted sums flushed pieces with tiny distances\n", c.name, n,
                            simd->name);
            }
        }
        // Every computation flushes pieces; with X constant, the covariance
        // sums' flushed pieces stay at zero and run again in IEEE arithmetic.
        const auto expect = [&](hooks::FlushedComputation computation, const char* what) {
            if (ran(computation)) {
                ++passed;
            } else {
                ++failed;
                std::printf("FAIL %s n=%zu %s: no piece of the %s\n", c.name, n, simd->name, what);
            }
        };
        if (TAVIK_FLUSH_SUBNORMALS && std::strcmp(c.name, "small-weights") == 0) {
            expect(hooks::kProducts, "products ran with subnormals flushed");
            expect(hooks::kSums, "weighted sums ran with subnormals flushed");
            expect(hooks::kRowMeans, "row means ran with subnormals flushed");
            expect(hooks::kCovariance, "covariance sums ran with subnormals flushed");
        }
        if (TAVIK_FLUSH_SUBNORMALS && std::strcmp(c.name, "constant-x") == 0)
            expect(hooks::kCovarianceRerun, "covariance sums ran again in IEEE arithmetic");
    }
}

// The distance and kernel weight matrices against the plain loops (one pair
// at a time, the sum over columns in ascending order), for every kernel set
// and thread count: n across the tails of the row tiles (4), the panels (8 to
// 32 rows) and the row blocks (64); 0 to 40 columns; NaN and infinite values.
// The fast statistic (low_rank.h): every set gives the portable set's bits,
// for the observed statistic and resamples, at every thread count, for odd
// ranks and sizes (the tails of the panel blocks and of the row tiles).
void check_low_rank(const std::vector<const tavik::MacroKernels*>& sets) {
    for (const std::size_t n : {std::size_t{13}, std::size_t{97}, std::size_t{130}}) {
        const Case c{"low-rank", n, 2, 1, 1.0, 0.6, 0};
        const Data d = make_data(c, static_cast<std::uint32_t>(77 + n));
        const std::vector<std::int32_t> idx = random_indices(n, 3, static_cast<std::uint32_t>(n));
        std::vector<double> want_local, want_boot;
        double want_stat = 0.0;
        for (const tavik::MacroKernels* simd : sets) {
            for (const int threads : {1, 2, 3}) {
                const tavik::LowRankKernel k = tavik::low_rank_kernel(d.kern.data(), n, 1e-8, n, *simd);
                const tavik::LowRankShared shared = tavik::low_rank_shared(k, d.dy.data(), threads, *simd);
                tavik::LowRankScratch scratch(n, k.stride, simd->low_rank.panel_rows);
                std::vector<double> local(n);
                double stat = 0.0;
                tavik::low_rank_statistic(
                    k, shared, d.dx.data(), d.dy.data(), nullptr, scratch, nullptr, &stat, local.data(),
                    [] { return false; }, *simd);
                const std::vector<double> boot = tavik::low_rank_replicates(
                    k, shared, d.dx.data(), d.dy.data(), idx.data(), 3, threads, nullptr, *simd);
                if (want_local.empty()) {
                    want_local = local;
                    want_boot = boot;
                    want_stat = stat;
                    // Against the literal statistic with the exact kernel:
                    // a factorisation to 1e-8 of the trace agrees to 1e-6.
                    std::vector<double> m(n * n), quad_y(n), quad_xy(n), cross_xy(n), quad_x(n);
                    tavik::literal::observed_sums(d.dx.data(), d.dy.data(), d.kern.data(), n, 1, m.data(),
                                                  quad_y.data(), quad_xy.data(), cross_xy.data(), quad_x.data());
                    const double exact =
                        tavik::literal::test_statistic(quad_xy.data(), cross_xy.data(), quad_x.data(),
                                                       quad_y.data(), d.row_sums.data(), n, nullptr);
                    if (std::fabs(stat / exact - 1.0) <= 1e-6) {
                        ++passed;
                    } else {
                        ++failed;
                        std::printf("FAIL low-rank n=%zu: statistic %.17g, exact %.17g\n", n, stat, exact);
                    }
                    continue;
                }
                const std::string tag =
                    "low-rank n=" + std::to_string(n) + " " + simd->name + " threads=" + std::to_string(threads);
                check(tag + " local", want_local, local);
                check(tag + " boot", want_boot, boot);
                check(tag + " stat", std::vector<double>{want_stat}, std::vector<double>{stat});
            }
        }
    }
}

void check_matrices(const std::vector<const tavik::MacroKernels*>& sets) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::mt19937_64 rng(99);
    std::normal_distribution<double> normal;
    for (std::size_t n : {0, 1, 2, 3, 5, 9, 17, 33, 64, 65, 130, 201})
        for (std::size_t cols : {0, 1, 2, 3, 7, 40}) {
            std::vector<double> x(n * cols);
            for (double& v : x) v = normal(rng);
            if (n >= 5 && cols >= 2) {
                x[3] = nan;
                x[n + 1] = inf;
                x[n + 4] = -inf;
            }
            for (double exponent : {1.0, 0.5, 2.0}) {
                std::vector<double> dist(n * n), kern(n * n);
                for (std::size_t i = 0; i < n; ++i) {
                    kern[i * n + i] = 0.7;
                    for (std::size_t j = i + 1; j < n; ++j) {
                        const double s = tavik::squared_distance(x.data(), n, cols, i, j);
                        double h = std::sqrt(s);
                        if (exponent != 1.0) h = std::pow(h, exponent);
                        dist[i * n + j] = dist[j * n + i] = h;
                        kern[i * n + j] = kern[j * n + i] = std::exp(s * (-0.5)) * 0.7;
                    }
                }
                for (const tavik::MacroKernels* simd : sets)
                    for (int threads : {1, 2, 3}) {
                        const std::string tag = std::string("matrices n=") + std::to_string(n) +
                                                " cols=" + std::to_string(cols) + " " + simd->name +
                                                " threads=" + std::to_string(threads);
                        check(tag + " exponent=" + std::to_string(exponent) + " distances", dist,
                              tavik::distance_matrix(x.data(), n, cols, false, exponent, threads,
                                                     tavik::InterruptSignal::none(), *simd));
                        if (exponent == 1.0)
                            check(tag + " kernel weights", kern,
                                  tavik::kernel_matrix(x.data(), n, cols, 0.7, threads,
                                                       tavik::InterruptSignal::none(), *simd));
                    }
            }
        }
}

// The memory the kernels add, from their size functions: the statistic's
// panels (one region's at a time) and each thread's buffers stay within
// 24 n^2 bytes beyond the n-by-n inputs and m; the bootstrap's scratch, for
// any team size, within its budget of 32 n^2 bytes and 128 MiB (or a single
// replicate's, with one thread); the correlation's is O(n) per thread.
void check_memory_bounds(const std::vector<const tavik::MacroKernels*>& sets) {
    for (const tavik::MacroKernels* simd : sets)
        for (std::size_t n : {64, 65, 127, 500, 999, 1000, 2000, 2001, 3000, 4099, 10000}) {
            const double d = sizeof(double), n2 = static_cast<double>(n) * static_cast<double>(n);
            const double slack = 4096.0 * static_cast<double>(n);  // O(n) per thread
            const double threads = 2;
            const double products =
                d * (simd->products.product_panel_size(n) + threads * simd->products.product_scratch_size(n));
            const double sums =
                d * (2.0 * simd->sums.sums_panel_size(n) + threads * simd->sums.sums_scratch_size(n));
            const double correlation = d * static_cast<double>(simd->correlation.group_blocks *
                                                               simd->correlation.correlation_scratch_size(n));
            bool bootstrap_ok = true;
            double bootstrap = 0.0;
            for (int team : {1, 2, 3, 8, 32, 64, 256}) {
                const double one = tavik::bootstrap_scratch_bytes(*simd, n);
                bootstrap =
                    tavik::choose_bootstrap_schedule(team, *simd, n) ==
                            tavik::BootstrapSchedule::replicate_per_thread
                        ? team * one
                        : d * (2.0 * simd->sums.sums_panel_size(n) + team * simd->sums.sums_scratch_size(n));
                if (bootstrap > tavik::bootstrap_memory_budget(n) + team * slack &&
                    !(team == 1 && one <= 24 * n2))
                    bootstrap_ok = false;
            }
            const std::string tag = std::string("memory ") + simd->name + " n=" + std::to_string(n);
            const bool ok = products <= 24 * n2 + threads * slack && sums <= 24 * n2 + threads * slack &&
                            bootstrap_ok && correlation <= 2 * slack;
            if (ok) {
                ++passed;
            } else {
                ++failed;
                std::printf("FAIL %s: statistic %.1f and %.1f, bootstrap %.1f, correlation %.1f bytes per n^2\n",
                            tag.c_str(), products / n2, sums / n2, bootstrap / n2, correlation / n2);
            }
        }
}

// The L at which replicates 0.. hold h that reach `statistic`, or all.
std::size_t literal_stop(const std::vector<double>& values, std::size_t h, double statistic) {
    std::size_t hits = 0;
    for (std::size_t s = 0; s < values.size(); ++s)
        if (values[s] >= statistic && ++hits == h) return s + 1;
    return values.size();
}

void check_used(const std::string& tag, std::size_t want, std::size_t got) {
    if (want == got) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAIL %s: used %zu, not %zu\n", tag.c_str(), got, want);
    }
}

// Early stopping: at every thread count and in both bootstrap schedules,
// the replicates used are the first L of the full run, L as counted in
// order, whichever thread finishes first. The permutation replicates, many
// and tiny, with more threads than cores, give the count its races.
void check_early_stopping() {
    const Case c{"stop", 23, 2, 1, 1.0, 1.0, 0};
    const Data d = make_data(c, 77);
    const std::size_t n = d.n, replicates = 40;
    const std::vector<std::int32_t> idx = random_indices(n, replicates, 78);
    std::vector<double> m(n * n), quad_y(n), quad_xy(n), cross_xy(n), quad_x(n);
    tavik::observed_sums(d.dx.data(), d.dy.data(), d.kern.data(), n, 1, m.data(), quad_y.data(), quad_xy.data(),
                         cross_xy.data(), quad_x.data());
    const std::vector<double> full =
        tavik::bootstrap_replicates(n, replicates, d.dx.data(), d.dy.data(), d.kern.data(), d.row_sums.data(),
                                    m.data(), quad_y.data(), idx.data(), 1);
    std::vector<double> sorted = full;
    std::sort(sorted.begin(), sorted.end());
    // Thresholds that every replicate, a few, one and none reach.
    for (double statistic : {sorted.front(), sorted[30], sorted.back(), sorted.back() * 2 + 1}) {
        for (std::size_t h : {1, 2, 5}) {
            const std::size_t want = literal_stop(full, h, statistic);
            for (int threads : {1, 2, 3}) {
                for (const auto schedule :
                     {tavik::BootstrapSchedule::replicate_per_thread, tavik::BootstrapSchedule::shared_panels}) {
                    tavik::SequentialStop stop(replicates, h, statistic);
                    const std::vector<double> got = tavik::bootstrap_replicates(
                        n, replicates, d.dx.data(), d.dy.data(), d.kern.data(), d.row_sums.data(), m.data(),
                        quad_y.data(), idx.data(), threads, tavik::macro_kernels(),
                        tavik::InterruptSignal::none(), schedule, &stop);
                    const std::string tag = "early stop h=" + std::to_string(h) +
                                            " threads=" + std::to_string(threads) + " schedule " +
                                            std::to_string(static_cast<int>(schedule));
                    check_used(tag, want, stop.used());
                    check(tag, std::vector<double>(full.begin(), full.begin() + static_cast<long>(want)),
                          std::vector<double>(got.begin(), got.begin() + static_cast<long>(stop.used())));
                }
            }
        }
    }
    std::mt19937_64 rng(79);
    std::normal_distribution<double> normal;
    const std::size_t k = 6, many = 20000;
    std::vector<double> a(k * k), b(k * k);
    for (std::size_t j = 0; j < k; ++j)
        for (std::size_t i = 0; i <= j; ++i) {
            a[j * k + i] = a[i * k + j] = normal(rng);
            b[j * k + i] = b[i * k + j] = normal(rng);
        }
    std::vector<std::int32_t> perms(k * many);
    for (std::size_t r = 0; r < many; ++r) {
        for (std::size_t i = 0; i < k; ++i) perms[r * k + i] = static_cast<std::int32_t>(i);
        std::shuffle(perms.begin() + static_cast<long>(r * k), perms.begin() + static_cast<long>((r + 1) * k),
                     rng);
    }
    std::vector<double> values(many);
    tavik::permutation_replicates(a.data(), b.data(), perms.data(), k, many, values.data(), 1);
    const double statistic = tavik::permuted_cross_product(a.data(), b.data(), nullptr, k);
    for (std::size_t h : {1, 50, 3000, 1000000}) {
        const std::size_t want = literal_stop(values, h, statistic);
        for (int threads : {2, 8}) {
            for (int run = 0; run < 5; ++run) {
                std::vector<double> got(many, -1.0);
                tavik::SequentialStop stop(many, h, statistic);
                tavik::permutation_replicates(a.data(), b.data(), perms.data(), k, many, got.data(), threads,
                                              tavik::InterruptSignal::none(), &stop);
                const std::string tag =
                    "permutations early stop h=" + std::to_string(h) + " threads=" + std::to_string(threads);
                check_used(tag, want, stop.used());
                check(tag, std::vector<double>(values.begin(), values.begin() + static_cast<long>(want)),
                      std::vector<double>(got.begin(), got.begin() + static_cast<long>(stop.used())));
            }
        }
    }
}

}  // namespace

// The fast method against a reference of its own arithmetic, written
// plainly: the pivoted Cholesky factor (the largest diagonal left, the first
// of equals; stopped once it is at most the tolerance of the largest at the
// start), K~ = U U^T formed entry by entry, and the literal statistic with
// K~ in place of the kernel. The factor must have the same bits; the
// statistic, computed through U in another association, the same value to
// rounding.
struct LiteralFactor {
    std::size_t rank = 0;
    std::vector<double> u;  // n rows of `rank`
};

LiteralFactor literal_factor(const tavik::SquareMatrix& kern, std::size_t n, double tolerance, std::size_t cap) {
    std::vector<double> left(n);
    for (std::size_t i = 0; i < n; ++i) left[i] = kern[i * n + i];
    std::vector<std::vector<double>> columns;
    const auto pivot_of = [&] {
        std::size_t p = 0;
        for (std::size_t i = 1; i < n; ++i)
            if (left[i] > left[p]) p = i;
        return p;
    };
    std::size_t p = pivot_of();
    const double stop = tolerance * left[p];
    while (columns.size() < cap && columns.size() < n && left[p] > stop) {
        std::vector<double> column(n);
        for (std::size_t i = 0; i < n; ++i) {
            double v = kern[p * n + i];
            for (const std::vector<double>& q : columns) v -= q[i] * q[p];
            column[i] = v / std::sqrt(left[p]);
        }
        for (std::size_t i = 0; i < n; ++i) left[i] = std::max(0.0, left[i] - column[i] * column[i]);
        columns.push_back(column);
        p = pivot_of();
    }
    LiteralFactor f;
    f.rank = columns.size();
    f.u.assign(n * f.rank, 0.0);
    for (std::size_t q = 0; q < f.rank; ++q)
        for (std::size_t i = 0; i < n; ++i) f.u[i * f.rank + q] = columns[q][i];
    return f;
}

bool near(double want, double got, double scale, double tolerance) {
    return std::fabs(want - got) <= tolerance * scale || (std::isnan(want) && std::isnan(got));
}

void check_near(const std::string& what, const std::vector<double>& want, const std::vector<double>& got,
                double scale, double tolerance) {
    std::size_t bad = want.size() == got.size() ? 0 : 1, first = 0;
    for (std::size_t i = 0; i < want.size() && i < got.size(); ++i)
        if (!near(want[i], got[i], scale, tolerance) && bad++ == 0) first = i;
    if (bad == 0) {
        ++passed;
        return;
    }
    ++failed;
    std::printf("FAIL %s: %zu of %zu beyond %g; first at %zu: %.17g vs %.17g\n", what.c_str(), bad, want.size(),
                tolerance * scale, first, first < want.size() ? want[first] : 0.0,
                first < got.size() ? got[first] : 0.0);
}

void check_low_rank_reference() {
    // A wide kernel (low rank), a narrow one, and one with two isolated
    // observations whose weights to the rest are far below the tolerance.
    struct Fixture {
        const char* name;
        std::size_t n;
        double z_spread;
        std::size_t isolated;
        double isolated_z;
        double kernel_scale;  // not 1: the stop is relative to the kernel's peak
    };
    for (const Fixture& f :
         {Fixture{"wide", 60, 0.4, 1000, 0.0, 1.0}, Fixture{"narrow", 90, 2.0, 1000, 0.0, 1e-3},
          Fixture{"isolated", 80, 0.5, 3, 9.0, 250.0}}) {
        const Case c{"low-rank-reference", f.n, 2,   1,          f.kernel_scale,
                     f.z_spread,           0,   1.0, f.isolated, f.isolated_z};
        Data d = make_data(c, static_cast<std::uint32_t>(f.n + 5));
        const std::size_t n = d.n;
        if (f.isolated < n) {
            // A second isolated observation, on the other side.
            for (std::size_t j = 0; j < n; ++j)
                if (j != n - 2) d.kern[(n - 2) * n + j] = d.kern[j * n + n - 2] = 1e-40 * d.kern[j * n + j];
            d.row_sums = tavik::kernel_row_sums(d.kern, n);
        }
        const std::string tag = std::string("low-rank reference ") + f.name;
        for (const double tolerance : {1e-8, 1e-3}) {
            const LiteralFactor want = literal_factor(d.kern, n, tolerance, n);
            const tavik::LowRankKernel k = tavik::low_rank_kernel(d.kern.data(), n, tolerance, n);
            const std::string at = tag + " tolerance " + std::to_string(tolerance);
            check_used(at + " rank", want.rank, k.rank);
            std::vector<double> factor(n * k.rank);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t q = 0; q < k.rank; ++q) factor[i * k.rank + q] = k.factor[i * k.stride + q];
            check(at + " factor", want.u, factor);
            // The kernel K~ and the literal statistic with it.
            const std::size_t r = want.rank;
            tavik::SquareMatrix approx(n * n);
            for (std::size_t a = 0; a < n; ++a)
                for (std::size_t b = 0; b < n; ++b) {
                    double v = 0.0;
                    for (std::size_t q = 0; q < r; ++q) v += want.u[a * r + q] * want.u[b * r + q];
                    approx[a * n + b] = v;
                }
            const std::vector<double> sums = tavik::kernel_row_sums(approx, n);
            std::vector<double> m(n * n), quad_y(n), quad_xy(n), cross_xy(n), quad_x(n), local(n);
            tavik::literal::observed_sums(d.dx.data(), d.dy.data(), approx.data(), n, 1, m.data(), quad_y.data(),
                                          quad_xy.data(), cross_xy.data(), quad_x.data());
            const double stat = tavik::literal::test_statistic(quad_xy.data(), cross_xy.data(), quad_x.data(),
                                                               quad_y.data(), sums.data(), n, local.data());
            const std::vector<std::int32_t> idx = random_indices(n, 4, static_cast<std::uint32_t>(n + 9));
            const std::vector<double> boot =
                tavik::literal::bootstrap_replicates(n, 4, d.dx.data(), d.dy.data(), approx.data(), sums.data(),
                                                     m.data(), quad_y.data(), idx.data(), 1);
            for (const int threads : {1, 2}) {
                const tavik::LowRankShared shared = tavik::low_rank_shared(k, d.dy.data(), threads);
                std::vector<double> fast_local(n);
                const double fast = tavik::low_rank_observed(k, shared, d.dx.data(), d.dy.data(), threads,
                                                             nullptr, fast_local.data());
                // Rounding through U: the rounding bound of each local value.
                const tavik::LowRankErrorTerms terms = tavik::low_rank_error_terms(k, d.row_sums.data());
                const double scale = tavik::largest_entry(d.dx.data(), n) * tavik::largest_entry(d.dy.data(), n);
                std::size_t bad = 0;
                for (std::size_t a = 0; a < n; ++a)
                    if (!(std::fabs(fast_local[a] - local[a]) <= terms.rounding[a] * scale)) ++bad;
                check_used(at + " local within the rounding bound, threads=" + std::to_string(threads), 0, bad);
                const double magnitude = std::fabs(stat) + 1e-3 * scale;
                check_near(at + " statistic", {stat}, {fast}, magnitude, 1e-9);
                check_near(at + " bootstrap", boot,
                           tavik::low_rank_replicates(k, shared, d.dx.data(), d.dy.data(), idx.data(), 4, threads,
                                                      nullptr),
                           magnitude, 1e-9);
            }
        }
        // The fast correlation against the literal exact one: within the
        // stated error everywhere, in [0, 1], and where it fell back (the
        // isolated observations must) the exact method's bits.
        std::vector<double> exact(n);
        tavik::literal::local_cdcor_all(d.dx.data(), d.dy.data(), d.kern.data(), d.row_sums.data(), n, 1,
                                        exact.data());
        // (A coarse factorisation, 1e-2, has weights far enough off for the
        // bound to have to count them.)
        for (const double tolerance : {1e-8, 1e-2, 0.2})
            for (const double max_error : {1e-3, 0.0}) {
                const tavik::LowRankKernel k = tavik::low_rank_kernel(d.kern.data(), n, tolerance, n);
                for (const int threads : {1, 3}) {
                    std::vector<double> got(n, -1.0);
                    const std::size_t fell_back =
                        tavik::low_rank_correlation(k, d.dx.data(), d.dy.data(), d.kern.data(), d.row_sums.data(),
                                                    max_error, threads, got.data());
                    const std::string at = tag + " correlation tolerance " + std::to_string(tolerance) +
                                           " max_error " + std::to_string(max_error) +
                                           " threads=" + std::to_string(threads);
                    check_near(at, exact, got, 1.0, max_error);
                    std::size_t outside = 0;
                    for (const double v : got)
                        if (!(v >= 0.0 && v <= 1.0)) ++outside;
                    check_used(at + " outside [0, 1]", 0, outside);
                    if (max_error == 0.0) check(at + " all exact", exact, got);
                    // X with itself: 1 everywhere, where rounding would put
                    // some fast values just above it.
                    std::vector<double> self(n, -1.0);
                    tavik::low_rank_correlation(k, d.dx.data(), d.dx.data(), d.kern.data(), d.row_sums.data(),
                                                max_error, threads, self.data());
                    std::size_t above = 0;
                    for (const double v : self)
                        if (!(v <= 1.0)) ++above;
                    check_used(at + " X with itself above 1", 0, above);
                    if (f.isolated < n) {
                        check(at + " isolated exact", std::vector<double>{exact[f.isolated], exact[n - 2]},
                              std::vector<double>{got[f.isolated], got[n - 2]});
                        if (fell_back >= 2) {
                            ++passed;
                        } else {
                            ++failed;
                            std::printf("FAIL %s: %zu computed exactly\n", at.c_str(), fell_back);
                        }
                    }
                }
            }
        // Early stopping on the fast replicates: the same prefix as the full run.
        const tavik::LowRankKernel k = tavik::low_rank_kernel(d.kern.data(), n, 1e-8, n);
        const tavik::LowRankShared shared = tavik::low_rank_shared(k, d.dy.data(), 2);
        const std::size_t replicates = 30;
        const std::vector<std::int32_t> idx = random_indices(n, replicates, static_cast<std::uint32_t>(n + 11));
        const std::vector<double> full =
            tavik::low_rank_replicates(k, shared, d.dx.data(), d.dy.data(), idx.data(), replicates, 1, nullptr);
        std::vector<double> sorted = full;
        std::sort(sorted.begin(), sorted.end());
        for (const double statistic : {sorted[5], sorted[25], sorted.back() + 1.0})
            for (const std::size_t h : {1, 3})
                for (const int threads : {1, 3}) {
                    tavik::SequentialStop stop(replicates, h, statistic);
                    const std::vector<double> got = tavik::low_rank_replicates(
                        k, shared, d.dx.data(), d.dy.data(), idx.data(), replicates, threads, nullptr,
                        tavik::macro_kernels(), tavik::InterruptSignal::none(), &stop);
                    const std::size_t want = literal_stop(full, h, statistic);
                    const std::string at =
                        tag + " early stop h=" + std::to_string(h) + " threads=" + std::to_string(threads);
                    check_used(at, want, stop.used());
                    check(at, std::vector<double>(full.begin(), full.begin() + static_cast<long>(want)),
                          std::vector<double>(got.begin(), got.begin() + static_cast<long>(stop.used())));
                }
    }
}

// correlation_error_bound(): no ratio of values in the box lies farther
// from the fast one than the bound, for covariances of either sign.
void check_correlation_bound() {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::size_t beyond = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const double vx = 0.1 + uniform(rng), vy = 0.1 + uniform(rng);
        const double c = (uniform(rng) - 0.5) * std::sqrt(vx * vy);
        const double bxy = 0.05 * uniform(rng), bxx = 0.05 * uniform(rng), byy = 0.05 * uniform(rng);
        const double bound = tavik::correlation_error_bound(c, vx, vy, bxy, bxx, byy);
        const double fast = c / std::sqrt(vx * vy);
        for (int point = 0; point < 20; ++point) {
            const double tc = c + bxy * (2.0 * uniform(rng) - 1.0), tx = vx + bxx * (2.0 * uniform(rng) - 1.0),
                         ty = vy + byy * (2.0 * uniform(rng) - 1.0);
            if (std::fabs(tc / std::sqrt(tx * ty) - fast) > bound) ++beyond;
        }
    }
    check_used("correlation bound: points of the box beyond it", 0, beyond);
}

// The throttle: a region of `work` operations gets one thread per
// kWorkPerThread of them, at least one and at most the threads asked for.
void check_throttle() {
    struct Row {
        int requested;
        double work;
        int team;
    };
    const double w = tavik::kWorkPerThread;
    const Row rows[] = {{2, 0.0, 1},       {2, 0.5 * w, 1}, {2, 0.999 * w, 1}, {2, w, 1},
                        {2, 1.999 * w, 1}, {2, 2.0 * w, 2}, {2, 1e20, 2},      {4, 3.5 * w, 3},
                        {4, 4 * w, 4},     {1, 1e20, 1},    {0, 1e20, 1},      {-3, 1e20, 1}};
    // (The suite runs with the throttle off, so that small cases take the
    // parallel paths; here it is on.)
    const double saved = tavik::work_per_thread.exchange(w);
    for (const Row& row : rows) {
        const int got = tavik::team_size_for(row.requested, row.work);
        const int want = std::min(row.team, tavik::team_size_for(row.requested));
        if (got == want) {
            ++passed;
        } else {
            ++failed;
            std::printf("FAIL throttle: %d threads asked for %g operations: %d, not %d\n", row.requested,
                        row.work, got, want);
        }
    }
    tavik::work_per_thread.store(saved);
}

// The bandwidth searches' criteria (local_linear.h, bandwidth_cv.h): every
// set, at every thread count, gives the literal loops' bits, for n across
// the tails of the lane groups (2, 4, 8) and of the pieces of j (32), for
// designs across the tails of the moments tile (8 rows) and the gradient's
// four j, kernel columns across the tails of the density's tile (4), with
// and without each observation, weights that underflow to 0, and a lane
// whose system cannot be solved (NaN in its response; the others, which
// leave it out, and the density's criterion with NaN for each observation's
// own kernel of X, must not see it).
void check_leave_one_out(const std::vector<const tavik::MacroKernels*>& sets) {
    struct Shape {
        std::size_t n, q, r, m;
        double spread;  // of u: 30 makes most weights underflow
        bool nan_response;
    };
    const Shape shapes[] = {{2, 1, 1, 1, 1.0, false},   {3, 2, 0, 1, 1.0, false},   {5, 1, 2, 2, 1.0, false},
                            {9, 3, 7, 1, 1.0, false},   {17, 4, 8, 3, 1.0, false},  {33, 5, 9, 1, 2.0, false},
                            {70, 9, 15, 2, 1.0, false}, {41, 2, 2, 1, 30.0, false}, {19, 2, 3, 2, 1.0, true},
                            {12, 0, 2, 1, 1.0, false}};
    std::mt19937 rng(2027);
    std::normal_distribution<double> normal;
    for (const Shape& sh : shapes) {
        std::vector<double> u(sh.n * sh.q), v(sh.n * sh.r), x(sh.n * sh.m), phi(sh.n * sh.n);
        for (double& e : u) e = sh.spread * normal(rng);
        for (double& e : v) e = normal(rng);
        for (double& e : x) e = normal(rng);
        // Not symmetric: each row of phi is its own observation's.
        for (double& e : phi) e = std::exp(-std::fabs(normal(rng)));
        if (sh.nan_response) {
            x[3] = std::numeric_limits<double>::quiet_NaN();
            for (std::size_t i = 0; i < sh.n; ++i) phi[i * sh.n + i] = std::numeric_limits<double>::quiet_NaN();
        }
        const tavik::LocalLinearData data{u.data(), sh.q, v.data(), sh.r, x.data(), sh.m, sh.n, 1e-4};
        const std::vector<double> want_cv =
            tavik::literal::local_linear_cv(u.data(), sh.q, v.data(), sh.r, x.data(), sh.m, sh.n, 1e-4);
        const std::vector<double> want_in =
            tavik::literal::local_linear_fit(u.data(), sh.q, v.data(), sh.r, x.data(), sh.m, sh.n, 1e-4, false);
        const std::vector<double> want_out =
            tavik::literal::local_linear_fit(u.data(), sh.q, v.data(), sh.r, x.data(), sh.m, sh.n, 1e-4, true);
        const std::vector<double> want_density =
            tavik::literal::bandwidth_cv_criterion(u.data(), sh.n, sh.q, phi.data());
        for (const tavik::MacroKernels* simd : sets) {
            for (const int threads : {1, 2, 3}) {
                const std::string tag = "leave-one-out n=" + std::to_string(sh.n) + " q=" + std::to_string(sh.q) +
                                        " r=" + std::to_string(sh.r) + " m=" + std::to_string(sh.m) + " " +
                                        simd->name + " threads=" + std::to_string(threads);
                auto& none = tavik::InterruptSignal::none();
                check(tag + " local linear cv", want_cv, tavik::local_linear_cv(data, threads, none, *simd));
                check(tag + " fit", want_in, tavik::local_linear_fit(data, false, threads, none, *simd));
                check(tag + " fit left out", want_out, tavik::local_linear_fit(data, true, threads, none, *simd));
                check(tag + " density cv", want_density,
                      tavik::bandwidth_cv_criterion(u.data(), sh.n, sh.q, phi.data(), threads, none, *simd));
            }
        }
    }
}

int main() {
    // Every region with the threads asked for, however small its work.
    tavik::work_per_thread.store(0.0);
    const std::vector<const tavik::MacroKernels*> sets = tavik::supported_macro_kernels();
    std::printf("kernel sets:");
    for (const tavik::MacroKernels* simd : sets) std::printf(" %s", simd->name);
    std::printf(" (in use: %s)\n", tavik::macro_kernels().name);

    const Case cases[] = {
        // Small n: every tail of the row tiles (2, 4), the panels (3, 6, 12,
        // 24, 48 columns) and the correlation blocks (4, 8, 16), odd and even.
        {"small", 1, 2, 1, 1.0, 1.0, 0},
        {"small", 2, 2, 1, 1.0, 1.0, 0},
        {"small", 3, 2, 1, 1.0, 1.0, 0},
        {"small", 4, 1, 2, 0.5, 1.0, 0},
        {"small", 5, 3, 1, 1.0, 1.0, 0},
        {"small", 6, 2, 1, 1.0, 1.0, 0},
        {"small", 7, 2, 2, 2.0, 1.0, 0},
        {"small", 8, 2, 1, 1.0, 1.0, 0},
        {"small", 11, 2, 1, 1.0, 1.0, 0},
        {"small", 12, 2, 1, 1.0, 1.0, 0},
        {"small", 13, 2, 1, 1.0, 1.0, 0},
        {"small", 16, 2, 1, 1.0, 1.0, 0},
        {"small", 17, 2, 1, 1.0, 1.0, 0},
        {"small", 23, 2, 1, 1.0, 1.0, 0},
        {"small", 25, 2, 1, 1.0, 1.0, 0},
        {"small", 47, 2, 1, 1.0, 1.0, 0},
        {"small", 49, 2, 1, 1.0, 1.0, 0},
        // Row blocks (64, 120), column chunks (8 to 96) and j depths (256, 512).
        {"blocks", 65, 2, 1, 1.0, 1.0, 0},
        {"blocks", 121, 2, 1, 1.0, 1.0, 0},
        {"blocks", 247, 2, 1, 1.0, 1.0, 0},
        {"blocks", 97, 3, 2, 1.0, 1.0, 0},
        {"blocks", 128, 2, 1, 1.0, 1.0, 0},
        {"blocks", 131, 2, 1, 0.3, 1.0, 0},
        {"blocks", 194, 2, 1, 1.0, 1.0, 0},
        {"blocks", 259, 2, 2, 1.0, 1.0, 0},
        {"blocks", 389, 2, 1, 1.0, 1.0, 0},
        {"blocks", 517, 2, 1, 1.0, 1.0, 0},
        // Special values.
        {"nan-inf-distances", 9, 2, 1, 1.0, 1.0, 1},
        {"nan-inf-distances", 50, 2, 1, 1.0, 1.0, 1},
        {"nan-inf-weights", 10, 2, 1, 1.0, 1.0, 2},
        {"nan-inf-weights", 51, 2, 1, 1.0, 1.0, 2},
        {"subnormal-weights", 30, 2, 1, 1.0, 40.0, 0},
        {"subnormal-weights", 67, 2, 1, 1e-300, 3.0, 0},
        // Weights from 1 down to 0 through the small and the subnormal range,
        // a few j depths deep: the pieces after a row's first run with
        // subnormals flushed where the accumulators allow it.
        {"small-weights", 259, 2, 1, 1.0, 15.0, 0},
        {"small-weights", 601, 2, 1, 1.0, 15.0, 0},
        {"small-weights", 601, 2, 1, 1.0, 40.0, 0},
        {"small-weights", 777, 3, 2, 1.0, 12.0, 0},
        // X in tiny units: products of weights and distances of X are
        // subnormal, so the weighted sums must not flush (the products of
        // the Y side still may).
        {"tiny-distances", 601, 2, 1, 1.0, 15.0, 0, 1e-160},
        // X constant: the covariance sums are 0 and cannot absorb anything.
        {"constant-x", 259, 2, 1, 1.0, 15.0, 0, 0.0},
        // One observation 37.8 bandwidths from the others, which lie close
        // together: its sums must not flush the subnormal terms that are all
        // it has beyond its own, early in a row or late.
        {"isolated", 300, 2, 1, 1.0, 0.1, 0, 1.0, 200, 37.8},
        {"isolated", 601, 2, 1, 1.0, 0.1, 0, 1.0, 7, 37.8},
    };
    for (const Case& c : cases) run_case(c, sets);
    // The cache blocking follows the processor's caches; any other gives the
    // same bits: chunks of one panel block with depths of a few j (and
    // pieces of the correlation one row deep), and chunks, depths and pieces
    // beyond every n here.
    const tavik::CacheBlocking tiny{1, 3, 1, 2, 2, 1, 2}, huge{4096, 8192, 4096, 8192, 8192, 8192, 8192};
    for (const tavik::CacheBlocking& b : {tiny, huge}) {
        std::vector<tavik::CacheBlocking> saved;
        for (const tavik::MacroKernels* simd : sets) {
            saved.push_back(simd->blocking());
            simd->use_blocking(b);
        }
        for (const Case& c : cases)
            if (c.n == 7 || c.n == 25 || c.n == 131 || c.n == 259 || c.n == 51) run_case(c, sets);
        for (std::size_t i = 0; i < sets.size(); ++i) sets[i]->use_blocking(saved[i]);
    }
    check_matrices(sets);
    check_low_rank(sets);
    check_leave_one_out(sets);
    check_memory_bounds(sets);
    check_early_stopping();
    check_low_rank_reference();
    check_throttle();
    check_correlation_bound();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
