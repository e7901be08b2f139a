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
// Each observation's terms are the literal loop's, in ascending j
// (reference/literal.h); the sums over observations run on the calling
// thread in ascending i, so the result does not depend on the number of
// threads or the vector width. The weights of row i are
// taken relative to its largest one (the ratios do not change), so that no
// neighbourhood underflows however small the bandwidths.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "dispatch.h"
#include "parallel.h"
#include "scaled_distances.h"

namespace tavik {

// The kernel of the distances of X that the criterion takes, into the n-by-n
// `phi`: phi_ij = exp(max(-d_ij^2 / (2 b^2), -600)), floored so that no
// left-out X is impossible under its neighbours. `values` holds the sample
// (n by p, column-major; d_ij^2 is then the square of the Euclidean
// distance, formed as its square root squared, as a distance matrix holds
// it) or, with `squared`, the n-by-n squared distances themselves, which
// are copied into phi first. The bandwidth is the normal-reference rule
// b = 1.06 s n^(-1/5), with the spread of a normal sample taken from its mean
// distance, s = sqrt(pi)/2 sum_ij d_ij / (n (n - 1)): the sum over all n^2
// entries in column order, in extended precision; b = 1 where s is not
// positive and finite (all X equal). Rows are divided among the threads, each
// entry computed by one of them, so nothing depends on their number.
// Returns b.
inline double distance_kernel(const double* values, std::size_t n, std::size_t p, bool squared, double* phi,
                              int threads, InterruptSignal& interrupt = InterruptSignal::none()) {
    // Work: per pair, the distance and an exponential (about 20).
    const int team = team_size_for(
        threads, static_cast<double>(n) * static_cast<double>(n) * (3.0 * static_cast<double>(p) + 25.0));
    const long long rows = static_cast<long long>(n);
    struct NoScratch {};
    if (squared) {
        std::copy(values, values + n * n, phi);
    } else {
        run_team<NoScratch>(team, interrupt, [&](int t, NoScratch&) {
#pragma omp for schedule(static)
            for (long long r = 0; r < rows; ++r) {
                if (interrupt.stop_requested(t)) continue;
                const std::size_t i = static_cast<std::size_t>(r);
                for (std::size_t j = 0; j < n; ++j) {
                    double e = 0.0;
                    for (std::size_t k = 0; k < p; ++k) {
                        const double diff = values[k * n + i] - values[k * n + j];
                        e += diff * diff;
                    }
                    const double d = std::sqrt(e);
                    // (Symmetric: row i is column i.)
                    phi[i * n + j] = i == j ? 0.0 : d * d;
                }
            }
        });
    }
    long double total = 0.0L;
    for (std::size_t c = 0; c < n * n; ++c) {
        if ((c & 0xfffff) == 0xfffff && interrupt.stop_requested(0)) interrupt.throw_if_stopped();
        total += std::sqrt(phi[c]);
    }
    const double sum = total > std::numeric_limits<double>::max() ? std::numeric_limits<double>::infinity()
                                                                  : static_cast<double>(total);
    const double count = static_cast<double>(n);
    const double scale = std::sqrt(M_PI) / 2.0 * sum / (count * (count - 1.0));
    const double b = std::isfinite(scale) && scale > 0.0 ? 1.06 * scale * std::pow(count, -1.0 / 5.0) : 1.0;
    const double divisor = 2.0 * (b * b);
    run_team<NoScratch>(team, interrupt, [&](int t, NoScratch&) {
#pragma omp for schedule(static)
        for (long long r = 0; r < rows; ++r) {
            if (interrupt.stop_requested(t)) continue;
            double* column = phi + static_cast<std::size_t>(r) * n;
            for (std::size_t i = 0; i < n; ++i) column[i] = std::exp(std::max(-column[i] / divisor, -600.0));
        }
    });
    return b;
}

namespace bandwidth_cv_detail {

// One thread's scratch for a lane group of L observations (lane l of row e
// at e * L + l).
struct GroupScratch {
    GroupScratch(std::size_t n, std::size_t p, std::size_t lanes)
        : centre(p * lanes),
          distance(n * lanes),
          weights(n * lanes),
          phi(n * lanes),
          wphi(n * lanes),
          sums(2 * lanes),
          weighted_sq(p * lanes),
          plain_sq(p * lanes) {}
    std::vector<double> centre, distance, weights, phi, wphi, sums, weighted_sq, plain_sq;
};

}  // namespace bandwidth_cv_detail

// `u`: n by p, column-major; `phi`: n by n. Returns the criterion and its
// p partial derivatives, then the n terms of the criterion, one per left-out
// observation: 1 + p + n values. The observations are taken a lane group at
// a time (kernels/leave_one_out.inc, one observation per vector lane), each
// one's terms those of the literal loop whichever group and thread it falls
// to.
inline std::vector<double> bandwidth_cv_criterion(const double* u, std::size_t n, std::size_t p,
                                                  const double* phi, int threads,
                                                  InterruptSignal& interrupt = InterruptSignal::none(),
                                                  const MacroKernels& simd = macro_kernels()) {
    const std::size_t width = 1 + p;
    std::vector<double> terms(n * width);
    const LeaveOneOutKernels& kernels = simd.leave_one_out;
    const std::size_t L = kernels.lanes;
    // Work: per pair, the distance, an exponential (about 20) and the sums.
    const int team = team_size_for(
        threads, static_cast<double>(n) * static_cast<double>(n) * (7.0 * static_cast<double>(p) + 25.0));
    const long long groups = static_cast<long long>((n + L - 1) / L);
    run_team<bandwidth_cv_detail::GroupScratch>(
        team, interrupt,
        [&](int t, bandwidth_cv_detail::GroupScratch& s) {
#pragma omp for schedule(dynamic, 4)
            for (long long group = 0; group < groups; ++group) {
                if (interrupt.stop_requested(t)) continue;
                const std::size_t first = static_cast<std::size_t>(group) * L;
                const std::size_t count = n - first < L ? n - first : L;
                for (std::size_t l = 0; l < L; ++l) {
                    const std::size_t i = lane_observation(first, count, l);
                    for (std::size_t k = 0; k < p; ++k) s.centre[k * L + l] = u[k * n + i];
                    // The lane's own observation, weighted 0, adds (0 * 0) 0 to every
                    // sum: as the literal loop, which skips it.
                    for (std::size_t j = 0; j < n; ++j) s.phi[j * L + l] = j == i ? 0.0 : phi[i * n + j];
                }
                kernels.lane_distances(u, p, s.centre.data(), n, s.distance.data());
                // The weights relative to each row's nearest other observation,
                // 0 for the observation itself.
                for (std::size_t l = 0; l < L; ++l)
                    lane_weights(s.distance.data(), n, L, l, lane_observation(first, count, l), true,
                                 s.weights.data());
                kernels.cv_sums(s.weights.data(), s.phi.data(), u, p, n, s.centre.data(), s.wphi.data(),
                                s.sums.data(), s.weighted_sq.data(), s.plain_sq.data());
                for (std::size_t l = 0; l < count; ++l) {
                    double* out = &terms[(first + l) * width];
                    const double sum_w = s.sums[l], sum_wphi = s.sums[L + l];
                    out[0] = std::log(sum_wphi) - std::log(sum_w);
                    for (std::size_t k = 0; k < p; ++k)
                        out[1 + k] = s.weighted_sq[k * L + l] / sum_wphi - s.plain_sq[k * L + l] / sum_w;
                }
            }
        },
        n, p, L);
    std::vector<double> total(width + n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < width; ++c) total[c] += terms[i * width + c];
        total[width + i] = terms[i * width];
    }
    for (std::size_t c = 0; c < width; ++c) total[c] /= static_cast<double>(n);
    return total;
}

}  // namespace tavik
