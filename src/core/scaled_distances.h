// The squared distances from one observation to all others in a sample
// already divided by its bandwidths, and the Gaussian weight of each: the
// exponents of the weights of the leave-one-out criteria (bandwidth_cv.h,
// local_linear.h), which take each row's weights relative to its largest so
// that none underflows.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

namespace tavik {

// The Gaussian kernel's weight at squared scaled distance s, without its
// constant: exp(-s / 2). The one definition of the kernel, for the kernel
// matrix of the statistic (matrices.h), the leave-one-out criteria and the
// neighbourhoods' effective observations.
inline double gaussian_weight(double s) { return std::exp(s * (-0.5)); }

// distance[j] = sum_k (u_jk - u_ik)^2 over the p columns of the column-major
// n-row sample u, ascending k; returns the least of them over j, observation
// i itself left out when `skip_self`.
inline double squared_distances_from(const double* u, std::size_t n, std::size_t p, std::size_t i, bool skip_self,
                                     double* distance) {
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
        double e = 0.0;
        for (std::size_t k = 0; k < p; ++k) {
            const double diff = u[k * n + i] - u[k * n + j];
            e += diff * diff;
        }
        distance[j] = e;
        if ((j != i || !skip_self) && e < nearest) nearest = e;
    }
    return nearest;
}

// The observation of lane l in a lane group of `count` observations from
// `first`: the lanes past the last observation repeat it.
inline std::size_t lane_observation(std::size_t first, std::size_t count, std::size_t l) {
    return first + (l < count ? l : count - 1);
}

// Lane l of a lane group's weights (row j at j * lanes + l): w_j =
// gaussian_weight(s_j - least), with s the lane's squared distances and
// least their least over j, observation i left out of both (its weight 0)
// when `skip_self`. Returns sum_j w_j, ascending j.
inline double lane_weights(const double* distance, std::size_t n, std::size_t lanes, std::size_t l, std::size_t i,
                           bool skip_self, double* weights) {
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
        const double e = distance[j * lanes + l];
        if ((j != i || !skip_self) && e < nearest) nearest = e;
    }
    double total = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        double w = 0.0;
        if (j != i || !skip_self) {
            w = gaussian_weight(distance[j * lanes + l] - nearest);
            total += w;
        }
        weights[j * lanes + l] = w;
    }
    return total;
}

}  // namespace tavik
