// Leave-one-out likelihood cross-validation of the kernel estimate of the
// conditional density of X given Z, the criterion from which the test's
// default bandwidths are chosen (R/bandwidth_cv.R):
//
//   CV = (1/n) sum_i log( sum_{j != i} w_ij phi_ij / sum_{j != i} w_ij ),
//   w_ij = exp(-||u_i - u_j||^2 / 2),
//
// with u the conditioning sample already divided by its bandwidths, and phi
// the kernel of the distances of X (positive, computed by the caller). Also
// its gradient in the logarithms of the bandwidths: d w_ij / d log h_k =
// w_ij (u_ik - u_jk)^2.
//
// Each observation's terms are computed by one thread, in ascending j; the
// sums over observations run on the calling thread in ascending i, so the
// result does not depend on the number of threads. The weights of row i are
// taken relative to its largest one (the ratios do not change), so that no
// neighbourhood underflows however small the bandwidths.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "parallel.h"
#include "scaled_distances.h"

namespace tavik {

// `u`: n by p, column-major; `phi`: n by n. Returns the criterion and its
// p partial derivatives, then the n terms of the criterion, one per left-out
// observation: 1 + p + n values.
inline std::vector<double> bandwidth_cv_criterion(const double* u, std::size_t n, std::size_t p,
                                                  const double* phi, int threads,
                                                  InterruptSignal& interrupt = InterruptSignal::none()) {
    const std::size_t width = 1 + p;
    std::vector<double> terms(n * width);
    const int team = team_size_for(threads);
    const long long rows = static_cast<long long>(n);
    run_team<std::vector<double>>(
        team, interrupt,
        [&](int t, std::vector<double>& scratch) {
            // scratch: the n squared distances of row i, then the p sums
            // of w (u_ik - u_jk)^2.
            double* distance = scratch.data();
            double* plain = scratch.data() + n;
#pragma omp for schedule(dynamic, 16)
            for (long long r = 0; r < rows; ++r) {
                if (interrupt.stop_requested(t)) continue;
                const std::size_t i = static_cast<std::size_t>(r);
                const double nearest = squared_distances_from(u, n, p, i, true, distance);
                // out[1 + k] gathers the sums of w phi (u_ik - u_jk)^2.
                double* out = &terms[i * width];
                for (std::size_t k = 0; k < p; ++k) out[1 + k] = plain[k] = 0.0;
                double sum_wphi = 0.0, sum_w = 0.0;
                for (std::size_t j = 0; j < n; ++j) {
                    if (j == i) continue;
                    const double w = std::exp(-0.5 * (distance[j] - nearest));
                    const double wphi = w * phi[i * n + j];
                    sum_w += w;
                    sum_wphi += wphi;
                    for (std::size_t k = 0; k < p; ++k) {
                        const double diff = u[k * n + i] - u[k * n + j];
                        const double sq = diff * diff;
                        out[1 + k] += wphi * sq;
                        plain[k] += w * sq;
                    }
                }
                out[0] = std::log(sum_wphi) - std::log(sum_w);
                for (std::size_t k = 0; k < p; ++k) out[1 + k] = out[1 + k] / sum_wphi - plain[k] / sum_w;
            }
        },
        n + p);
    std::vector<double> total(width + n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < width; ++c) total[c] += terms[i * width + c];
        total[width + i] = terms[i * width];
    }
    for (std::size_t c = 0; c < width; ++c) total[c] /= static_cast<double>(n);
    return total;
}

}  // namespace tavik
