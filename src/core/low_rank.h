// The fast statistic of the conditional test: the kernel weights K replaced
// by a low-rank factorisation U U^T (pivoted Cholesky, stopped once the
// largest diagonal entry it leaves is below a tolerance of K's largest), so
// that every weighted sum over pairs becomes products of n-by-n by n-by-r
// matrices: a replicate costs about 6 n^2 r operations where the exact one
// costs 4 n^3. The same
// approximate kernel gives the observed statistic and every replicate, so
// the test is an exact test of its own statistic; the replicates resample
// X with the indices drawn from the exact kernel, as the exact method draws
// them.
//
// With K~ = U U^T, row sums d_a = U_a . s (s the column sums of U) and
// Dx' the resampled distances of X:
//   quad_xy_a = U_a (U^T (Dx' o Dy) U) U_a^T,  quad_x_a = U_a (U^T Dx' U) U_a^T,
//   quad_y_a = U_a (U^T Dy U) U_a^T,  cross_xy_a = U_a . (W (Dx' U))_a,
// W_ac = K~_ac M~_ac with M~_ac = U_a . (Dy U)_c; then the local value and
// the statistic as for the exact kernel. Every value is computed by one
// thread in a fixed order (rows of products in ascending j, sums over k in
// ascending k), so nothing depends on the number of threads.
//
// U is stored row by row, n rows of r, as are the other n-by-r matrices.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cdcor.h"
#include "cdcov.h"
#include "early_stop.h"
#include "dispatch.h"
#include "parallel.h"

namespace tavik {

struct LowRankKernel {
    std::size_t n = 0, rank = 0;
    // Columns of U padded with zeros to `stride`, a whole number of the
    // products' panel blocks of `width` columns.
    std::size_t width = 1, blocks = 0, stride = 0;
    std::vector<double> factor;    // U, n rows of `stride`
    std::vector<double> panel;     // U again, block by block: n rows of `width`
    std::vector<double> row_sums;  // d_a = sum_c K~_ac
    // The diagonal of K - U U^T left at the stop, and K's largest diagonal
    // entry: what bounds the error of every weight (low_rank_error_terms()).
    std::vector<double> left;
    double peak = 0.0;
    // Whether the diagonal left is within the tolerance (false when
    // max_rank columns were not enough).
    bool complete = false;
};

namespace low_rank_detail {

inline double dot(const double* a, const double* b, std::size_t r) {
    double s = 0.0;
    for (std::size_t q = 0; q < r; ++q) s += a[q] * b[q];
    return s;
}

// u^T G u for the r-by-r G (rows of `stride`): the sum over rows of u_q (G_q . u).
inline double quadratic(const double* u, const double* g, std::size_t r, std::size_t stride) {
    double s = 0.0;
    for (std::size_t q = 0; q < r; ++q) s += u[q] * dot(g + q * stride, u, r);
    return s;
}

// G = U^T B for the n-row U and B (rows of `stride`, r columns used):
// G_ql = sum_c U_cq B_cl, ascending c.
inline void cross_product(const double* u, const double* b, std::size_t n, std::size_t r, std::size_t stride,
                          double* g) {
    std::fill(g, g + r * stride, 0.0);
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t q = 0; q < r; ++q) {
            const double uq = u[c * stride + q];
            double* row = g + q * stride;
            const double* bc = b + c * stride;
            for (std::size_t l = 0; l < r; ++l) row[l] += uq * bc[l];
        }
}

// The n rows of `stride` of `m` as panel blocks of `width` columns.
inline void pack_panel(const double* m, std::size_t n, std::size_t width, std::size_t blocks, double* panel) {
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t l = 0; l < width; ++l)
                panel[(b * n + j) * width + l] = m[j * blocks * width + b * width + l];
}

}  // namespace low_rank_detail

// Pivoted Cholesky of the n-by-n kernel matrix `kern`, stopped when the
// largest diagonal entry left is at most `tolerance` of the largest at the
// start, or at `max_rank` columns. The residual K - U U^T is positive
// semi-definite, so each of its entries is at most the geometric mean of
// two diagonal ones: the stop bounds every weight's error by `tolerance`
// of the kernel's peak, for isolated observations as for the rest (a
// criterion on the trace left would let the few rows of sparse regions
// carry all of it). On the calling thread: O(n r^2). The pivot is the
// largest diagonal left (the first of equals), so the factor is the same
// on every run.
inline LowRankKernel low_rank_kernel(const double* kern, std::size_t n, double tolerance, std::size_t max_rank,
                                     const MacroKernels& simd = macro_kernels(),
                                     InterruptSignal& interrupt = InterruptSignal::none()) {
    LowRankKernel k;
    k.n = n;
    std::vector<double> diagonal(n), columns;  // columns: rank columns of n, column after column
    for (std::size_t i = 0; i < n; ++i) diagonal[i] = kern[i * n + i];
    const auto largest = [&] {
        std::size_t p = 0;
        for (std::size_t i = 1; i < n; ++i)
            if (diagonal[i] > diagonal[p]) p = i;
        return p;
    };
    std::size_t p = n > 0 ? largest() : 0;
    const double limit = n > 0 ? tolerance * diagonal[p] : 0.0;
    std::size_t rank = 0;
    while (rank < max_rank && rank < n && diagonal[p] > limit) {
        if (interrupt.stop_requested(0)) interrupt.throw_if_stopped();
        const double pivot = std::sqrt(diagonal[p]);
        columns.resize((rank + 1) * n);
        double* column = &columns[rank * n];
        for (std::size_t i = 0; i < n; ++i) {
            double v = kern[p * n + i];
            for (std::size_t q = 0; q < rank; ++q) v -= columns[q * n + i] * columns[q * n + p];
            column[i] = v / pivot;
        }
        for (std::size_t i = 0; i < n; ++i) diagonal[i] = std::max(0.0, diagonal[i] - column[i] * column[i]);
        ++rank;
        p = largest();
    }
    k.complete = n == 0 || !(diagonal[p] > limit);
    k.rank = rank;
    k.peak = n > 0 ? kern[0] : 0.0;
    for (std::size_t i = 1; i < n; ++i) k.peak = std::max(k.peak, kern[i * n + i]);
    k.left = std::move(diagonal);
    k.width = simd.low_rank.width;
    k.blocks = (rank + k.width - 1) / k.width;
    k.stride = k.blocks * k.width;
    k.factor.assign(n * k.stride, 0.0);
    for (std::size_t q = 0; q < rank; ++q)
        for (std::size_t i = 0; i < n; ++i) k.factor[i * k.stride + q] = columns[q * n + i];
    k.panel.assign(n * k.stride, 0.0);
    low_rank_detail::pack_panel(k.factor.data(), n, k.width, k.blocks, k.panel.data());
    std::vector<double> sums(rank, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t q = 0; q < rank; ++q) sums[q] += k.factor[i * k.stride + q];
    k.row_sums.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        k.row_sums[i] = low_rank_detail::dot(&k.factor[i * k.stride], sums.data(), rank);
    return k;
}

// What every replicate shares: quad_y and W (n x n).
struct LowRankShared {
    std::vector<double> quad_y, weights;  // weights: W, row by row
};

// rows [first, last) of `m` (n x n, row by row) times the kernel's panel
// into `out` (rows of the kernel's stride).
inline void rows_times_factor(const LowRankKernel& k, const double* m, const double* panel, std::size_t first,
                              std::size_t last, double* out, const MacroKernels& simd) {
    const std::size_t tile = simd.low_rank.panel_rows;
    const double* rows[16];
    for (std::size_t c = first; c < last; c += tile) {
        const std::size_t count = std::min(tile, last - c);
        for (std::size_t i = 0; i < count; ++i) rows[i] = m + (c + i) * k.n;
        simd.low_rank.rows_times_panel(rows, count, panel, k.n, k.blocks, out + c * k.stride, k.stride);
    }
}

// Every row of `m` (n x n) times `panel` into `out`, the tiles of rows
// shared among a team: the same tiles as rows_times_factor() takes one by
// one, so the same bits for every thread count.
inline void all_rows_times_factor(const LowRankKernel& k, const double* m, const double* panel, double* out,
                                  int threads, const MacroKernels& simd, InterruptSignal& interrupt) {
    const std::size_t n = k.n, tile = simd.low_rank.panel_rows;
    const double nd = static_cast<double>(n), rd = static_cast<double>(k.rank);
    const long long tiles = static_cast<long long>((n + tile - 1) / tile);
    struct NoScratch {};
    run_team<NoScratch>(team_size_for(threads, 2.0 * nd * nd * rd), interrupt, [&](int t, NoScratch&) {
#pragma omp for schedule(dynamic, 1)
        for (long long b = 0; b < tiles; ++b) {
            if (interrupt.stop_requested(t)) continue;
            const std::size_t first = static_cast<std::size_t>(b) * tile;
            rows_times_factor(k, m, panel, first, std::min(n, first + tile), out, simd);
        }
    });
}

inline LowRankShared low_rank_shared(const LowRankKernel& k, const double* dy, int threads,
                                     const MacroKernels& simd = macro_kernels(),
                                     InterruptSignal& interrupt = InterruptSignal::none()) {
    using namespace low_rank_detail;
    const std::size_t n = k.n, r = k.rank, stride = k.stride;
    const double* u = k.factor.data();
    LowRankShared shared{std::vector<double>(n), std::vector<double>(n * n)};
    std::vector<double> by(n * stride), hy(r * stride);
    const double nd = static_cast<double>(n), rd = static_cast<double>(r);
    const std::size_t tile = simd.low_rank.panel_rows;
    const long long tiles = static_cast<long long>((n + tile - 1) / tile);
    // B_y = Dy U: row c is sum_j Dy_cj U_j, ascending j.
    all_rows_times_factor(k, dy, k.panel.data(), by.data(), threads, simd, interrupt);
    cross_product(u, by.data(), n, r, stride, hy.data());
    for (std::size_t a = 0; a < n; ++a) shared.quad_y[a] = quadratic(u + a * stride, hy.data(), r, stride);
    // W_ac = (U_a . U_c) (U_a . B_y,c): both dot products for a tile of rows
    // a at once, as products of the rows U_a (r long) with panels of U^T
    // and B_y^T (r rows, the columns c in blocks of the width), each sum in
    // ascending q from 0.0 as dot() forms it.
    const std::size_t w = k.width, column_blocks = (n + w - 1) / w, padded = column_blocks * w;
    std::vector<double> u_t(r * padded, 0.0), by_t(r * padded, 0.0);
    for (std::size_t b = 0; b < column_blocks; ++b)
        for (std::size_t q = 0; q < r; ++q)
            for (std::size_t l = 0; l < w && b * w + l < n; ++l) {
                u_t[(b * r + q) * w + l] = u[(b * w + l) * stride + q];
                by_t[(b * r + q) * w + l] = by[(b * w + l) * stride + q];
            }
    run_team<std::vector<double>>(
        team_size_for(threads, 4.0 * nd * nd * rd), interrupt,
        [&](int t, std::vector<double>& products) {
            double* kt = products.data();
            double* mt = kt + tile * padded;
#pragma omp for schedule(dynamic, 1)
            for (long long b = 0; b < tiles; ++b) {
                if (interrupt.stop_requested(t)) continue;
                const std::size_t first = static_cast<std::size_t>(b) * tile;
                const std::size_t count = std::min(tile, n - first);
                const double* rows[16];
                for (std::size_t i = 0; i < count; ++i) rows[i] = u + (first + i) * stride;
                simd.low_rank.rows_times_panel(rows, count, u_t.data(), r, column_blocks, kt, padded);
                simd.low_rank.rows_times_panel(rows, count, by_t.data(), r, column_blocks, mt, padded);
                for (std::size_t i = 0; i < count; ++i)
                    for (std::size_t c = 0; c < n; ++c)
                        shared.weights[(first + i) * n + c] = kt[i * padded + c] * mt[i * padded + c];
            }
        },
        2 * tile * padded);
    return shared;
}

// Scratch of one replicate: Dx' U, (Dx' o Dy) U, Dx' U as a panel and
// W (Dx' U), n rows of the stride each; the gathered rows of a tile; two
// r-by-stride products; the three sums of the statistic.
struct LowRankScratch {
    LowRankScratch(std::size_t n, std::size_t stride, std::size_t tile)
        : ax(n * stride),
          pu(n * stride),
          ax_panel(n * stride),
          wax(n * stride),
          gathered(2 * tile * n),
          tile_out(2 * tile * stride),
          gx(stride * stride),
          gxy(stride * stride),
          quad_xy(n),
          cross_xy(n),
          quad_x(n) {}
    std::vector<double> ax, pu, ax_panel, wax, gathered, tile_out, gx, gxy, quad_xy, cross_xy, quad_x;
};

namespace low_rank_detail {

// Rows [c, c + half) of Dx' U and (Dx' o Dy) U into s.ax and s.pu: half the
// tile's rows gather a row of Dx', the other half the same row times Dy's,
// so that both products share each load of U's panel.
inline void resampled_products(const LowRankKernel& k, const double* dx, const double* dy,
                               const std::int32_t* idx, std::size_t c, double* gathered, double* tile_out,
                               double* ax, double* pu, const MacroKernels& simd) {
    const std::size_t n = k.n, stride = k.stride;
    const std::size_t half = simd.low_rank.panel_rows / 2;
    const std::size_t count = std::min(half, n - c);
    const double* rows[16];
    for (std::size_t i = 0; i < count; ++i) {
        double* gx = &gathered[i * n];
        double* gw = &gathered[(half + i) * n];
        const std::size_t row = idx ? static_cast<std::size_t>(idx[c + i]) : c + i;
        const double* dxrow = dx + row * n;
        const double* dyrow = dy + (c + i) * n;
        for (std::size_t j = 0; j < n; ++j) {
            const double v = dxrow[idx ? static_cast<std::size_t>(idx[j]) : j];
            gx[j] = v;
            gw[j] = v * dyrow[j];
        }
        rows[i] = gx;
        rows[count + i] = gw;
    }
    simd.low_rank.rows_times_panel(rows, 2 * count, k.panel.data(), n, k.blocks, tile_out, stride);
    for (std::size_t i = 0; i < count; ++i) {
        std::copy(&tile_out[i * stride], &tile_out[(i + 1) * stride], ax + (c + i) * stride);
        std::copy(&tile_out[(count + i) * stride], &tile_out[(count + i + 1) * stride], pu + (c + i) * stride);
    }
}

// The r-by-r products and the three sums of every observation, then the
// statistic (and the local values with `local`).
inline double statistic_from_products(const LowRankKernel& k, const LowRankShared& shared, const double* ax,
                                      const double* pu, const double* wax, LowRankScratch& s,
                                      const double* weights, double* local) {
    const std::size_t n = k.n, r = k.rank, stride = k.stride;
    const double* u = k.factor.data();
    cross_product(u, ax, n, r, stride, s.gx.data());
    cross_product(u, pu, n, r, stride, s.gxy.data());
    for (std::size_t a = 0; a < n; ++a) {
        const double* ua = u + a * stride;
        s.quad_xy[a] = quadratic(ua, s.gxy.data(), r, stride);
        s.cross_xy[a] = dot(ua, wax + a * stride, r);
        s.quad_x[a] = quadratic(ua, s.gx.data(), r, stride);
    }
    return test_statistic(s.quad_xy.data(), s.cross_xy.data(), s.quad_x.data(), shared.quad_y.data(),
                          k.row_sums.data(), n, local, weights);
}

}  // namespace low_rank_detail

// The statistic of one resample (idx; nullptr for the observed one) on the
// calling thread; with `local`, its local values too. Returns false when
// `stop` asks for it midway.
template <class Stop>
bool low_rank_statistic(const LowRankKernel& k, const LowRankShared& shared, const double* dx, const double* dy,
                        const std::int32_t* idx, LowRankScratch& s, const double* weights, double* statistic,
                        double* local, Stop stop, const MacroKernels& simd = macro_kernels()) {
    using namespace low_rank_detail;
    const std::size_t n = k.n;
    const std::size_t half = simd.low_rank.panel_rows / 2;
    for (std::size_t c = 0; c < n; c += half) {
        if (stop()) return false;
        resampled_products(k, dx, dy, idx, c, s.gathered.data(), s.tile_out.data(), s.ax.data(), s.pu.data(),
                           simd);
    }
    pack_panel(s.ax.data(), n, k.width, k.blocks, s.ax_panel.data());
    const std::size_t tile = simd.low_rank.panel_rows;
    for (std::size_t a = 0; a < n; a += tile) {
        if (stop()) return false;
        rows_times_factor(k, shared.weights.data(), s.ax_panel.data(), a, std::min(n, a + tile), s.wax.data(),
                          simd);
    }
    *statistic = statistic_from_products(k, shared, s.ax.data(), s.pu.data(), s.wax.data(), s, weights, local);
    return true;
}

// The observed statistic (no resampling) with its local values, the tiles
// of each product shared among a team: the same tiles and sums as
// low_rank_statistic(), so the same bits for every thread count.
inline double low_rank_observed(const LowRankKernel& k, const LowRankShared& shared, const double* dx,
                                const double* dy, int threads, const double* weights, double* local,
                                const MacroKernels& simd = macro_kernels(),
                                InterruptSignal& interrupt = InterruptSignal::none()) {
    using namespace low_rank_detail;
    const std::size_t n = k.n, stride = k.stride;
    const double nd = static_cast<double>(n), rd = static_cast<double>(k.rank);
    LowRankScratch s(n, stride, simd.low_rank.panel_rows);
    const std::size_t half = simd.low_rank.panel_rows / 2, tile = simd.low_rank.panel_rows;
    const long long halves = static_cast<long long>((n + half - 1) / half);
    // Per thread: the gathered rows of a tile and their products.
    run_team<std::vector<double>>(
        team_size_for(threads, 4.0 * nd * nd * rd), interrupt,
        [&](int t, std::vector<double>& own) {
            double* gathered = own.data();
            double* tile_out = gathered + 2 * tile * n;
#pragma omp for schedule(dynamic, 1)
            for (long long b = 0; b < halves; ++b) {
                if (interrupt.stop_requested(t)) continue;
                resampled_products(k, dx, dy, nullptr, static_cast<std::size_t>(b) * half, gathered, tile_out,
                                   s.ax.data(), s.pu.data(), simd);
            }
        },
        2 * tile * (n + stride));
    pack_panel(s.ax.data(), n, k.width, k.blocks, s.ax_panel.data());
    all_rows_times_factor(k, shared.weights.data(), s.ax_panel.data(), s.wax.data(), threads, simd, interrupt);
    return statistic_from_products(k, shared, s.ax.data(), s.pu.data(), s.wax.data(), s, weights, local);
}

// How far the fast method's local covariance of observation a (from K~ =
// U U^T) may lie from the exact kernel's, in units of the product of the
// largest entries of the two distance matrices: `approximation` for the
// weights' error, `rounding` for the rounding of the sums through U; +Inf
// where nothing can be bounded.
//
// The residual K - U U^T is positive semi-definite with diagonal `left`, so
// |K_ac - K~_ac| <= sqrt(left_a left_c), and g = 2 gamma_{r+2} peak covers
// the rounding of the factor and of the dot products: row a's weights are
// off by at most e_a = sqrt(left_a + g) sum_c sqrt(left_c + g) + n g in
// total, and its normalised weights by delta = 2 e_a / (d_a - e_a) (d_a the
// exact row sum). The local covariance is a polynomial of degree 4 in the
// normalised weights whose terms sum at most 12 such products of distances,
// so it moves by at most 12 delta (1 + delta)^3 of the product of the
// largest distances. The sums through U mix signs: each term is at most
// (sigma_a / d~_a)^k of that product (k = 2, 3, 4), with sigma_a = sum_q
// |U_aq| S_q and S_q = sum_c |U_cq| (a sum over c of |U_a| . |U_c|, which
// the columns' locality keeps near the row's own weight), and its rounding
// at most gamma_{4n+4r+16} of it.
struct LowRankErrorTerms {
    std::vector<double> approximation, rounding;
};

inline LowRankErrorTerms low_rank_error_terms(const LowRankKernel& k, const double* exact_row_sums) {
    const std::size_t n = k.n, r = k.rank, stride = k.stride;
    const double unit = 0x1p-53;
    const auto gamma = [unit](double m) { return m * unit / (1.0 - m * unit); };
    const double nd = static_cast<double>(n), rd = static_cast<double>(r);
    const double g = 2.0 * gamma(rd + 2.0) * k.peak;
    double spread = 0.0;
    std::vector<double> column_sums(r, 0.0);
    for (std::size_t c = 0; c < n; ++c) {
        spread += std::sqrt(k.left[c] + g);
        for (std::size_t q = 0; q < r; ++q) column_sums[q] += std::fabs(k.factor[c * stride + q]);
    }
    const double rounding_unit = gamma(4.0 * nd + 4.0 * rd + 16.0) * (1.0 + 8.0 * unit);
    const double infinity = HUGE_VAL;
    LowRankErrorTerms terms{std::vector<double>(n, infinity), std::vector<double>(n, infinity)};
    for (std::size_t a = 0; a < n; ++a) {
        const double d = exact_row_sums[a];
        const double error = std::sqrt(k.left[a] + g) * spread + nd * g;
        double magnitude = 0.0;
        for (std::size_t q = 0; q < r; ++q) magnitude += std::fabs(k.factor[a * stride + q]) * column_sums[q];
        // A lower bound of the fast row sum d~_a.
        const double least = d - error - gamma(nd + rd) * magnitude;
        if (!(4.0 * error < d) || !(least > 0.0)) continue;
        const double delta = 2.0 * error / (d - error);
        terms.approximation[a] = 12.0 * delta * (1.0 + delta) * (1.0 + delta) * (1.0 + delta);
        const double tau = magnitude / least;
        terms.rounding[a] = rounding_unit * (tau * tau) * ((1.0 + 2.0 * tau) + tau * tau);
    }
    return terms;
}

// The statistics of `replicates` resamples (indices row by row, as drawn),
// one replicate per work item, each wholly computed by one thread. With
// `stop`, replicates are reported to it as they finish and those not yet
// started once it is settled are skipped (their values stay 0: only the
// first stop->used() are results).
inline std::vector<double> low_rank_replicates(const LowRankKernel& k, const LowRankShared& shared,
                                               const double* dx, const double* dy, const std::int32_t* indices,
                                               std::size_t replicates, int threads, const double* weights,
                                               const MacroKernels& simd = macro_kernels(),
                                               InterruptSignal& interrupt = InterruptSignal::none(),
                                               SequentialStop* stop = nullptr) {
    const std::size_t n = k.n;
    std::vector<double> boot(replicates);
    const long long count = static_cast<long long>(replicates);
    const double work = 6.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(k.rank) *
                        static_cast<double>(replicates);
    run_team<LowRankScratch>(
        team_size_for(threads, work), interrupt,
        [&](int t, LowRankScratch& scratch) {
#pragma omp for schedule(dynamic, 1)
            for (long long s = 0; s < count; ++s) {
                if (interrupt.stop_requested(t) || (stop && stop->settled())) continue;
                double value = 0.0;
                if (low_rank_statistic(
                        k, shared, dx, dy, indices + static_cast<std::size_t>(s) * n, scratch, weights, &value,
                        nullptr, [&] { return interrupt.stop_requested(t); }, simd)) {
                    boot[static_cast<std::size_t>(s)] = value;
                    if (stop) stop->finished(static_cast<std::size_t>(s), value);
                    interrupt.item_done();
                }
            }
        },
        n, k.stride, simd.low_rank.panel_rows);
    return boot;
}

// The rounding bounds of the fast method's local covariances `local` (of
// samples whose largest distances are largest_x and largest_y; the
// rounding terms of low_rank_error_terms()) into `bounds`, and that of the
// statistic, returned, as test_statistic_bound() forms it for the exact
// kernel: a local value within its bound is rounding error.
inline double low_rank_statistic_bound(const LowRankKernel& k, const LowRankErrorTerms& terms, double largest_x,
                                       double largest_y, const double* local, const double* weights,
                                       double* bounds) {
    const double scale = largest_x * largest_y;
    for (std::size_t a = 0; a < k.n; ++a) bounds[a] = scale == 0.0 ? 0.0 : terms.rounding[a] * scale;
    return statistic_bound_of(bounds, local, k.row_sums.data(), k.n, weights);
}

// The largest entry of an n-by-n matrix of distances (0 for none, NaN
// where one is NaN).
inline double largest_entry(const double* m, std::size_t n) {
    double largest = 0.0;
    for (std::size_t i = 0; i < n * n; ++i) {
        if (std::isnan(m[i])) return m[i];
        largest = std::max(largest, m[i]);
    }
    return largest;
}

// A bound on |P_xy / sqrt(P_xx P_yy) - the same of the exact kernel| from
// the fast values and the bounds of their errors: the largest distance of
// the box's corners from the fast ratio, +Inf where a variance may be 0.
inline double correlation_error_bound(double covariance, double variance_x, double variance_y, double bound_xy,
                                      double bound_xx, double bound_yy) {
    const double least_x = variance_x - bound_xx, least_y = variance_y - bound_yy;
    if (!(least_x > 0.0) || !(least_y > 0.0) || !(bound_xy < HUGE_VAL)) return HUGE_VAL;
    const double fast = covariance / std::sqrt(variance_x * variance_y);
    double bound = 0.0;
    for (const double vx : {least_x, variance_x + bound_xx})
        for (const double vy : {least_y, variance_y + bound_yy})
            for (const double c : {covariance - bound_xy, covariance + bound_xy})
                bound = std::max(bound, std::fabs(c / std::sqrt(vx * vy) - fast));
    // For the roundings of the ratios themselves.
    return bound + 8.0 * 0x1p-53 * (std::fabs(fast) + 1.0);
}

// The local distance correlations of the fast method: with the same
// approximate kernel, P_xy / sqrt(P_xx P_yy) for every observation, each P
// the local value of low_rank_statistic() for that pair of samples (the
// weighted distance covariance of the observation's neighbourhood), 0
// where the product of the two variances is not positive, as for the exact
// kernel. The Y side's shared sums serve P_xy and P_yy, then make way for
// X's, so at most one n-by-n matrix of them is held at a time.
//
// Each value is kept where its distance from the exact kernel's value is
// bounded by `max_error` (low_rank_error_terms(), correlation_error_bound()),
// within [0, 1] as the exact value is; every other observation (isolated in
// z, where the factorisation's error is not small beside its neighbours'
// weights) is computed with the exact kernel `kern` and its row sums, by
// the exact method's kernel, so its bits are the exact method's. Returns
// how many were.
inline std::size_t low_rank_correlation(const LowRankKernel& k, const double* dx, const double* dy,
                                        const double* kern, const double* row_sums, double max_error, int threads,
                                        double* local, const MacroKernels& simd = macro_kernels(),
                                        InterruptSignal& interrupt = InterruptSignal::none()) {
    const std::size_t n = k.n;
    std::vector<double> covariance(n), variance_y(n), variance_x(n);
    {
        const LowRankShared shared_y = low_rank_shared(k, dy, threads, simd, interrupt);
        low_rank_observed(k, shared_y, dx, dy, threads, nullptr, covariance.data(), simd, interrupt);
        low_rank_observed(k, shared_y, dy, dy, threads, nullptr, variance_y.data(), simd, interrupt);
    }
    const LowRankShared shared_x = low_rank_shared(k, dx, threads, simd, interrupt);
    low_rank_observed(k, shared_x, dx, dx, threads, nullptr, variance_x.data(), simd, interrupt);
    const LowRankErrorTerms terms = low_rank_error_terms(k, row_sums);
    const double largest_x = largest_entry(dx, n), largest_y = largest_entry(dy, n);
    std::vector<std::size_t> exact;
    for (std::size_t a = 0; a < n; ++a) {
        if (largest_x == 0.0 || largest_y == 0.0) {
            // A constant sample: every variance and covariance is exactly 0.
            local[a] = 0.0;
            continue;
        }
        const double t = terms.approximation[a] + terms.rounding[a];
        const double bound =
            correlation_error_bound(covariance[a], variance_x[a], variance_y[a], t * (largest_x * largest_y),
                                    t * (largest_x * largest_x), t * (largest_y * largest_y));
        if (bound <= max_error) {
            const double value = covariance[a] / std::sqrt(variance_x[a] * variance_y[a]);
            local[a] = std::min(1.0, std::max(0.0, value));
        } else {
            exact.push_back(a);
        }
    }
    exact_correlations(dx, dy, kern, row_sums, n, exact, threads, local, simd, interrupt);
    return exact.size();
}

}  // namespace tavik
