// Whether the sums that meet small kernel weights may run pieces with
// subnormal numbers flushed, and the bounds they need for it
// (kernels/small_weights.inc has the proof).
#pragma once

#include <cfloat>
#include <cstddef>

#include "macro_kernels.h"

namespace tavik {

// One pass over dx, dy and the kernel weights. Flushing is enabled when
// every distance is finite, >= 0 and either 0 or at least 2^-511 (so that
// no product of two of them, and no difference that the correlation
// forms, is subnormal), and every weight finite and >= 0. The panels of
// the Y-side products hold entries of dy, those of the weighted sums
// entries of dx and products of entries of dx and dy; the correlation
// reads dx and dy.
inline SmallWeights small_weights_for(const double* dx, const double* dy, const double* kern, std::size_t n) {
    SmallWeights small;
    if (!TAVIK_FLUSH_SUBNORMALS) return small;
    const double least = 0x1p-511;
    const std::size_t count = n * n;
    double max_x = 0.0, max_y = 0.0, min_x = DBL_MAX, min_y = DBL_MAX;  // min: of the nonzero values
    for (std::size_t i = 0; i < count; ++i) {
        const double x = dx[i], y = dy[i], w = kern[i];
        // (Each comparison is false for NaN.)
        if (!(x == 0.0 || (x >= least && x <= DBL_MAX)) || !(y == 0.0 || (y >= least && y <= DBL_MAX)) ||
            !(w >= 0.0 && w <= DBL_MAX))
            return small;
        if (x > max_x) max_x = x;
        if (y > max_y) max_y = y;
        if (x > 0.0 && x < min_x) min_x = x;
        if (y > 0.0 && y < min_y) min_y = y;
    }
    const double largest = max_x * max_y > max_x ? max_x * max_y : max_x;
    if (!(largest <= DBL_MAX)) return small;
    // The least nonzero value of each panel: dy's, and that of dx's entries
    // and of the products of entries of dx and dy (rounding is monotone).
    const double least_y = min_y, least_sums = min_x * min_y < min_x ? min_x * min_y : min_x;
    const double least_xy = min_x < min_y ? min_x : min_y;
    // A weight of at least 2^-1021 / least gives every nonzero term at least
    // 2^-1021 (the factor 2 covers the rounding of the bound): no subnormal.
    const auto small_below = [](double least_value) {
        const double bound = 0x1p-1021 / least_value;
        return bound > 0x1p-1022 ? bound : 0x1p-1022;
    };
    const auto at_least_one = [](double v) { return v > 1.0 ? v : 1.0; };
    small.enabled = true;
    small.products_threshold = 0x1p-968 * at_least_one(max_y);
    small.sums_threshold = 0x1p-968 * at_least_one(largest);
    small.means_threshold = 0x1p-968 * at_least_one(max_x > max_y ? max_x : max_y);
    small.products_small_weight = small_below(least_y);
    small.sums_small_weight = small_below(least_sums);
    small.correlation_small_weight = small_below(least_xy);
    small.largest_x = max_x;
    small.largest_y = max_y;
    return small;
}

}  // namespace tavik
