// The kernel neighbourhood of each observation, from the sample divided by
// its bandwidths: the sum of its Gaussian weights d_a, the sum of their
// squares, so Kish's effective number of observations d_a^2 / sum_j w_aj^2,
// and the share of the test statistic's weight that falls on it (the
// statistic weighs local value a by statistic_weight(), the fourth power of
// d_a / n). Not bit-critical: it counts and warns, and draws the plot's
// shares, none of which enters a result's bits.
#pragma once

#include <cstddef>
#include <vector>

#include "cdcov.h"
#include "parallel.h"
#include "scaled_distances.h"

namespace tavik {

struct Neighbourhoods {
    std::vector<double> row_sums, squared_sums, weight_shares;
};

// `u`: n rows by p columns, column-major, each column divided by its
// bandwidth. O(n^2 p), one row per work item, each row's sums in ascending j.
inline Neighbourhoods neighbourhoods(const double* u, std::size_t n, std::size_t p, int threads,
                                     InterruptSignal& interrupt = InterruptSignal::none()) {
    Neighbourhoods out{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n)};
    const long long rows = static_cast<long long>(n);
    const double work = 3.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(p + 1);
    run_team<std::vector<double>>(
        team_size_for(threads, work), interrupt,
        [&](int t, std::vector<double>& distance) {
#pragma omp for schedule(dynamic, 16)
            for (long long i = 0; i < rows; ++i) {
                if (interrupt.stop_requested(t)) continue;
                const std::size_t a = static_cast<std::size_t>(i);
                squared_distances_from(u, n, p, a, false, distance.data());
                double sum = 0.0, squares = 0.0;
                for (std::size_t j = 0; j < n; ++j) {
                    const double w = gaussian_weight(distance[j]);
                    sum += w;
                    squares += w * w;
                }
                out.row_sums[a] = sum;
                out.squared_sums[a] = squares;
            }
        },
        n);
    double total = 0.0;
    for (std::size_t a = 0; a < n; ++a)
        total += out.weight_shares[a] = statistic_weight(out.row_sums.data(), a, static_cast<double>(n), nullptr);
    for (std::size_t a = 0; a < n; ++a) out.weight_shares[a] /= total;
    return out;
}

}  // namespace tavik
