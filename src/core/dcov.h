// The unconditional case: the squared distance covariance (V-statistic of
// Szekely, Rizzo and Bakirov 2007) from the double-centred distance
// matrices, and its permutation replicates, in O(n^2) each.
//
// Square matrices are n * n doubles, row by row. Every sum runs in a fixed
// order, and every value is computed wholly by one thread, so every result is
// the same bit for bit for any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "early_stop.h"
#include "parallel.h"

namespace tavik {

// Per-thread scratch of the regions below: none.
struct NoScratch {};

// Double-centres the distance matrix d in place: A[j][k] = ((d[j][k] -
// r[j]) - r[k]) + g with r the row means (each row summed left to right) and
// g the mean of the row means (summed in ascending order). Rows are centred
// in parallel; each by one thread.
inline void double_centre(double* d, std::size_t n, int threads,
                          InterruptSignal& interrupt = InterruptSignal::none()) {
    if (n == 0) return;
    const double count = static_cast<double>(n);
    std::vector<double> means(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double* row = d + j * n;
        double s = 0.0;
        for (std::size_t k = 0; k < n; ++k) s += row[k];
        means[j] = s / count;
    }
    double g = 0.0;
    for (std::size_t j = 0; j < n; ++j) g += means[j];
    g /= count;
    const long long rows = static_cast<long long>(n);
    // Work: three operations per entry.
    run_team<NoScratch>(team_size_for(threads, 3.0 * count * count), interrupt, [&](int t, NoScratch&) {
#pragma omp for schedule(static)
        for (long long jj = 0; jj < rows; ++jj) {
            if (interrupt.stop_requested(t)) continue;
            const std::size_t j = static_cast<std::size_t>(jj);
            double* row = d + j * n;
            const double rj = means[j];
            for (std::size_t k = 0; k < n; ++k) row[k] = ((row[k] - rj) - means[k]) + g;
        }
    });
}

// (1/n^2) sum_{j,k} A[perm[j]][perm[k]] B[j][k] for symmetric A and B: the
// diagonal terms and the terms above the diagonal, the latter counted twice.
// Row j's terms above the diagonal go to four running sums by k modulo 4
// (k = j+1, j+2, ... in ascending order), joined as (s0 + s1) + (s2 + s3);
// the rows' sums and diagonal terms are added in ascending j; the value is
// (diagonal + 2 * above) / n^2. With perm = nullptr, the identity.
inline double permuted_cross_product(const double* a, const double* b, const std::int32_t* perm, std::size_t n) {
    double diagonal = 0.0, above = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t pj = perm ? static_cast<std::size_t>(perm[j]) : j;
        const double* arow = a + pj * n;
        const double* brow = b + j * n;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        std::size_t k = j + 1;
        if (perm) {
            for (; k + 4 <= n; k += 4) {
                s0 += arow[perm[k]] * brow[k];
                s1 += arow[perm[k + 1]] * brow[k + 1];
                s2 += arow[perm[k + 2]] * brow[k + 2];
                s3 += arow[perm[k + 3]] * brow[k + 3];
            }
            if (k < n) s0 += arow[perm[k]] * brow[k];
            if (k + 1 < n) s1 += arow[perm[k + 1]] * brow[k + 1];
            if (k + 2 < n) s2 += arow[perm[k + 2]] * brow[k + 2];
        } else {
            for (; k + 4 <= n; k += 4) {
                s0 += arow[k] * brow[k];
                s1 += arow[k + 1] * brow[k + 1];
                s2 += arow[k + 2] * brow[k + 2];
                s3 += arow[k + 3] * brow[k + 3];
            }
            if (k < n) s0 += arow[k] * brow[k];
            if (k + 1 < n) s1 += arow[k + 1] * brow[k + 1];
            if (k + 2 < n) s2 += arow[k + 2] * brow[k + 2];
        }
        above += (s0 + s1) + (s2 + s3);
        diagonal += arow[pj] * brow[j];
    }
    const double count = static_cast<double>(n);
    return (diagonal + 2.0 * above) / (count * count);
}

// The permutation replicates: replicate s is
// permuted_cross_product(a, b, perms + s * n, n). One replicate per work
// item (dynamic schedule), each wholly computed by one thread. With `stop`,
// as bootstrap_replicates().
inline void permutation_replicates(const double* a, const double* b, const std::int32_t* perms, std::size_t n,
                                   std::size_t replicates, double* out, int threads,
                                   InterruptSignal& interrupt = InterruptSignal::none(),
                                   SequentialStop* stop = nullptr) {
    const long long count = static_cast<long long>(replicates);
    // Work: a multiply and an add per entry and replicate.
    const double work = 2.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(replicates);
    run_team<NoScratch>(team_size_for(threads, work), interrupt, [&](int t, NoScratch&) {
#pragma omp for schedule(dynamic, 1)
        for (long long s = 0; s < count; ++s) {
            if (interrupt.stop_requested(t) || (stop && stop->settled())) continue;
            const double value = permuted_cross_product(a, b, perms + static_cast<std::size_t>(s) * n, n);
            out[s] = value;
            if (stop) stop->finished(static_cast<std::size_t>(s), value);
            interrupt.item_done();
        }
    });
}

}  // namespace tavik
