// Pairwise matrices of the samples: distances of X and Y, Gaussian kernel
// weights of Z and their row sums.
//
// Inputs are column-major data (observation i, variable k at i + k * rows),
// as R stores a matrix. Every square result is n * n doubles stored row by
// row, element (i, j) at i * n + j. Each value is computed once for the pair
// i < j and mirrored, so the results are exactly symmetric; and every one is
// the same for any thread count and kernel set.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "dispatch.h"
#include "panel_region.h"
#include "parallel.h"
#include "scaled_distances.h"

namespace tavik {

// Row i at i * n. Uninitialised when made: whoever makes one writes every
// element.
using SquareMatrix = std::vector<double, UninitializedAllocator<double>>;

// Uninitialised n-by-n matrix. For n of 2^30 or more the element count exceeds
// what a vector of doubles can hold and the standard length error is raised.
inline SquareMatrix make_square_matrix(std::size_t n) { return SquareMatrix(n * n); }

// Sum over the columns of (row j - row i)^2, ascending column, one accumulator:
// the rounding of every squared distance below (the macro-kernels of
// kernels/distances.inc form the same sums, one pair per vector lane).
inline double squared_distance(const double* data, std::size_t rows, std::size_t cols, std::size_t i,
                               std::size_t j) {
    double s = 0.0;
    for (std::size_t k = 0; k < cols; ++k) {
        const double diff = data[j + k * rows] - data[i + k * rows];
        s += diff * diff;
    }
    return s;
}

// Fills the n-by-n `out` (n = rows of the sample) with finish(s[i][j]) for
// the pairs i < j, mirrored to (j, i), and `diagonal` on the diagonal. In
// parallel: the team packs the sample's panel, then takes blocks of rows i
// one at a time (the longest rows first); the thread of a block also writes
// its mirror images, so every element is written by one thread once.
// `finish` runs on the worker threads and must not throw.
template <class Finish>
void pairwise_from_squared_distances(const double* data, std::size_t n, std::size_t cols, double diagonal,
                                     Finish finish, double* out, int threads, InterruptSignal& interrupt,
                                     const MacroKernels& simd) {
    if (n == 0) return;
    // (With no columns the panel holds nothing, but stays large enough for
    // the row pointers the kernels form into it.)
    const DistanceKernels& distances = simd.distances;
    PanelBuffer panel(distances.distance_panel_size(n, cols > 0 ? cols : 1));
    // Work: about three operations per pair and column, and the finish.
    const double work = static_cast<double>(n) * static_cast<double>(n) * (3.0 * static_cast<double>(cols) + 4.0);
    run_team<PanelBuffer>(
        team_size_for(threads, work), interrupt,
        [&](int t, PanelBuffer& scratch) {
            pack_then_compute(
                t, interrupt, distances.distance_panel_blocks(n), n, simd.row_block, false,
                [&](std::size_t b) { distances.pack_distance_panel(data, n, cols, b, b + 1, panel.data()); },
                [&](std::size_t first, std::size_t last) {
                    distances.squared_distances(panel.data(), n, cols, first, last, out, scratch.data());
                    for (std::size_t i = first; i < last; ++i) {
                        double* row = out + i * n;
                        row[i] = diagonal;
                        for (std::size_t j = i + 1; j < n; ++j) row[j] = finish(row[j]);
                    }
                    for (std::size_t j = first + 1; j < n; ++j) {
                        const std::size_t end = j < last ? j : last;
                        for (std::size_t i = first; i < end; ++i) out[j * n + i] = out[i * n + j];
                    }
                });
        },
        distances.distance_scratch_size());
}

// Distances between the rows of a rows-by-cols sample, raised to `exponent`
// unless it is exactly 1; or, with `is_distance`, a copy of the strict lower
// triangle of a given rows-by-rows distance matrix (its diagonal and upper
// triangle are never read, and `exponent` is not applied to given distances).
// `threads` and `interrupt` as for the computations that use the matrix.
inline SquareMatrix distance_matrix(const double* data, std::size_t rows, std::size_t cols, bool is_distance,
                                    double exponent, int threads = 1,
                                    InterruptSignal& interrupt = InterruptSignal::none(),
                                    const MacroKernels& simd = macro_kernels()) {
    const std::size_t n = rows;
    SquareMatrix dist = make_square_matrix(n);
    if (is_distance) {
        for (std::size_t i = 0; i < n; ++i) dist[i * n + i] = 0.0;
        for (std::size_t c = 0; c + 1 < n; ++c)
            for (std::size_t r = c + 1; r < n; ++r) {
                const double v = data[r + c * n];
                dist[c * n + r] = v;
                dist[r * n + c] = v;
            }
        return dist;
    }
    pairwise_from_squared_distances(
        data, n, cols, 0.0,
        [exponent](double s) {
            double h = std::sqrt(s);
            if (exponent != 1.0) h = std::pow(h, exponent);
            return h;
        },
        dist.data(), threads, interrupt, simd);
    return dist;
}

// Gaussian kernel weights with unit bandwidth: scale on the diagonal and
// exp(-s / 2) * scale off it, the exponential taken before the scaling.
inline SquareMatrix kernel_matrix(const double* data, std::size_t rows, std::size_t cols, double kernel_scale,
                                  int threads = 1, InterruptSignal& interrupt = InterruptSignal::none(),
                                  const MacroKernels& simd = macro_kernels()) {
    const std::size_t n = rows;
    SquareMatrix kern = make_square_matrix(n);
    pairwise_from_squared_distances(
        data, n, cols, kernel_scale, [kernel_scale](double s) { return gaussian_weight(s) * kernel_scale; },
        kern.data(), threads, interrupt, simd);
    return kern;
}

// Row sums of an n-by-n matrix, each strictly left to right.
inline std::vector<double> kernel_row_sums(const SquareMatrix& kern, std::size_t n) {
    std::vector<double> sums(n);
    for (std::size_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (std::size_t j = 0; j < n; ++j) s += kern[i * n + j];
        sums[i] = s;
    }
    return sums;
}

}  // namespace tavik
