// The benchmark's baseline: the literal loops of literal.h written
// so that an ordinary build (the package's -O2 flags, no vector extension
// beyond the baseline instruction set) keeps their accumulators in
// registers. The sums, their terms and their order are the literal ones, so
// the bits are the same (the benchmark checks it on every run).
//
// Why the literal loops are slower built the same way: their four-row
// weighted sums keep the accumulators in small arrays indexed by the row
// (u_lane[4][2], v_lane[4][2]) and the row pointers in another (w[4]). At
// -O2, GCC 12 neither unrolls the row loop completely nor splits those arrays
// into registers; its cheap vectoriser pairs the rows in 128-bit registers
// instead, so every addition loads its accumulator from the stack, shuffles,
// and stores it back. Each running sum then waits for a store-to-load
// forwarding (about 5 cycles) on top of the addition itself, and the work
// runs at a third of the plain loops' speed. Their Y-side products have a
// second cause: one row at a time, each m[a][c] is a single chain of
// dependent additions, so the adder waits on its own latency; four rows at
// a time make four independent chains of the same sums.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../parallel.h"
#include "literal.h"

namespace tavik {
namespace baseline {

// Four consecutive rows a .. a+3 of the three weighted sums, with one named
// variable per accumulator: literal::weighted_sums_row_block term for term.
inline void weighted_sums_four_rows(const double* dx, const double* dy, const double* kern, const double* m,
                                    std::size_t n, std::size_t a, double* quad_xy, double* cross_xy,
                                    double* quad_x) {
    const double* w0 = kern + a * n;
    const double* w1 = w0 + n;
    const double* w2 = w1 + n;
    const double* w3 = w2 + n;
    const double* m0 = m + a * n;
    const double* m1 = m0 + n;
    const double* m2 = m1 + n;
    const double* m3 = m2 + n;
    double xy0 = 0.0, xy1 = 0.0, xy2 = 0.0, xy3 = 0.0;
    double cr0 = 0.0, cr1 = 0.0, cr2 = 0.0, cr3 = 0.0;
    double x0s = 0.0, x1s = 0.0, x2s = 0.0, x3s = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
        const double* dx_c = dx + c * n;
        const double* dy_c = dy + c * n;
        double u0e = 0.0, u0o = 0.0, u1e = 0.0, u1o = 0.0, u2e = 0.0, u2o = 0.0, u3e = 0.0, u3o = 0.0;
        double v0e = 0.0, v0o = 0.0, v1e = 0.0, v1o = 0.0, v2e = 0.0, v2o = 0.0, v3e = 0.0, v3o = 0.0;
        std::size_t j = 0;
        for (; j + 1 < n; j += 2) {
            const double x0 = dx_c[j], x1 = dx_c[j + 1];
            const double p0 = x0 * dy_c[j], p1 = x1 * dy_c[j + 1];
            u0e += w0[j] * x0;
            u0o += w0[j + 1] * x1;
            v0e += w0[j] * p0;
            v0o += w0[j + 1] * p1;
            u1e += w1[j] * x0;
            u1o += w1[j + 1] * x1;
            v1e += w1[j] * p0;
            v1o += w1[j + 1] * p1;
            u2e += w2[j] * x0;
            u2o += w2[j + 1] * x1;
            v2e += w2[j] * p0;
            v2o += w2[j + 1] * p1;
            u3e += w3[j] * x0;
            u3o += w3[j + 1] * x1;
            v3e += w3[j] * p0;
            v3o += w3[j + 1] * p1;
        }
        if (j < n) {
            const double x0 = dx_c[j];
            const double p0 = x0 * dy_c[j];
            u0e += w0[j] * x0;
            v0e += w0[j] * p0;
            u1e += w1[j] * x0;
            v1e += w1[j] * p0;
            u2e += w2[j] * x0;
            v2e += w2[j] * p0;
            u3e += w3[j] * x0;
            v3e += w3[j] * p0;
        }
        const double u0 = (0.0 + u0e) + u0o, v0 = (0.0 + v0e) + v0o, t0 = u0 * w0[c];
        const double u1 = (0.0 + u1e) + u1o, v1 = (0.0 + v1e) + v1o, t1 = u1 * w1[c];
        const double u2 = (0.0 + u2e) + u2o, v2 = (0.0 + v2e) + v2o, t2 = u2 * w2[c];
        const double u3 = (0.0 + u3e) + u3o, v3 = (0.0 + v3e) + v3o, t3 = u3 * w3[c];
        xy0 += v0 * w0[c];
        x0s += t0;
        cr0 += t0 * m0[c];
        xy1 += v1 * w1[c];
        x1s += t1;
        cr1 += t1 * m1[c];
        xy2 += v2 * w2[c];
        x2s += t2;
        cr2 += t2 * m2[c];
        xy3 += v3 * w3[c];
        x3s += t3;
        cr3 += t3 * m3[c];
    }
    quad_xy[a] = xy0, quad_xy[a + 1] = xy1, quad_xy[a + 2] = xy2, quad_xy[a + 3] = xy3;
    cross_xy[a] = cr0, cross_xy[a + 1] = cr1, cross_xy[a + 2] = cr2, cross_xy[a + 3] = cr3;
    quad_x[a] = x0s, quad_x[a + 1] = x1s, quad_x[a + 2] = x2s, quad_x[a + 3] = x3s;
}

inline void weighted_sums_block(const double* dx, const double* dy, const double* kern, const double* m,
                                std::size_t n, std::size_t first_row, std::size_t last_row, double* quad_xy,
                                double* cross_xy, double* quad_x) {
    std::size_t a = first_row;
    for (; a + 4 <= last_row; a += 4) weighted_sums_four_rows(dx, dy, kern, m, n, a, quad_xy, cross_xy, quad_x);
    for (; a < last_row; ++a) literal::weighted_sums_row(dx, dy, kern, m, n, a, quad_xy, cross_xy, quad_x);
}

// m[a][c] and quad_y[a] for four rows a at once: four independent chains,
// each m[a][c] one running sum in ascending j as in the literal loop.
inline void dy_kernel_products_four_rows(const double* dy, const double* kern, std::size_t n, std::size_t a,
                                         double* m, double* quad_y) {
    const double* w0 = kern + a * n;
    const double* w1 = w0 + n;
    const double* w2 = w1 + n;
    const double* w3 = w2 + n;
    double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
    for (std::size_t c = 0; c < n; ++c) {
        const double* dy_c = dy + c * n;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double d = dy_c[j];
            s0 += d * w0[j];
            s1 += d * w1[j];
            s2 += d * w2[j];
            s3 += d * w3[j];
        }
        m[a * n + c] = s0;
        m[(a + 1) * n + c] = s1;
        m[(a + 2) * n + c] = s2;
        m[(a + 3) * n + c] = s3;
        q0 += s0 * w0[c];
        q1 += s1 * w1[c];
        q2 += s2 * w2[c];
        q3 += s3 * w3[c];
    }
    quad_y[a] = q0, quad_y[a + 1] = q1, quad_y[a + 2] = q2, quad_y[a + 3] = q3;
}

// The observed sums, blocks of four rows handed out one at a time in both
// steps.
inline void observed_sums(const double* dx, const double* dy, const double* kern, std::size_t n, int threads,
                          double* m, double* quad_y, double* quad_xy, double* cross_xy, double* quad_x) {
    const int team = team_size_for(threads);
    const long long blocks = static_cast<long long>((n + 3) / 4);
#pragma omp parallel num_threads(team)
    {
#pragma omp for schedule(dynamic, 1)
        for (long long b = 0; b < blocks; ++b) {
            const std::size_t first = static_cast<std::size_t>(b) * 4;
            if (first + 4 <= n) dy_kernel_products_four_rows(dy, kern, n, first, m, quad_y);
            else literal::dy_kernel_product_rows(dy, kern, n, first, n, m, quad_y);
        }
#pragma omp for schedule(dynamic, 1) nowait
        for (long long b = 0; b < blocks; ++b) {
            const std::size_t first = static_cast<std::size_t>(b) * 4;
            const std::size_t last = first + 4 < n ? first + 4 : n;
            weighted_sums_block(dx, dy, kern, m, n, first, last, quad_xy, cross_xy, quad_x);
        }
    }
}

// The statistic of every replicate, one per thread at a time.
inline std::vector<double> bootstrap_replicates(std::size_t n, std::size_t replicates, const double* dx,
                                                const double* dy, const double* kern, const double* row_sums,
                                                const double* m, const double* quad_y,
                                                const std::int32_t* indices, int threads) {
    std::vector<double> boot(replicates);
    const int team = team_size_for(threads);
    const long long count = static_cast<long long>(replicates);
    std::vector<literal::BootstrapScratch> scratch;
    for (int t = 0; t < team; ++t) scratch.emplace_back(n);
#pragma omp parallel num_threads(team)
    {
        literal::BootstrapScratch& work = scratch[static_cast<std::size_t>(thread_number())];
#pragma omp for schedule(dynamic, 1)
        for (long long s = 0; s < count; ++s) {
            literal::resample_distances(dx, indices + static_cast<std::size_t>(s) * n, n,
                                        work.resampled_dx.data());
            weighted_sums_block(work.resampled_dx.data(), dy, kern, m, n, 0, n, work.quad_xy.data(),
                                work.cross_xy.data(), work.quad_x.data());
            boot[static_cast<std::size_t>(s)] = literal::test_statistic(
                work.quad_xy.data(), work.cross_xy.data(), work.quad_x.data(), quad_y, row_sums, n, nullptr);
        }
    }
    return boot;
}

}  // namespace baseline
}  // namespace tavik
