// Pairwise matrices of the samples: distances of X and Y, Gaussian kernel
// weights of Z and their row sums.
//
// Inputs are column-major data (observation i, variable k at i + k * rows),
// as R stores a matrix. Every square result is n * n doubles stored row by
// row, element (i, j) at i * n + j. Each value is computed once for the pair
// i < j and mirrored, so the results are exactly symmetric.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace tavik {

using SquareMatrix = std::vector<double>;

// Zero-filled n-by-n matrix. For n of 2^30 or more the element count exceeds
// what a vector of doubles can hold and the standard length error is raised.
inline SquareMatrix make_square_matrix(std::size_t n) { return SquareMatrix(n * n); }

// Sum over the columns of (row j - row i)^2, ascending column, one accumulator.
inline double squared_distance(const double* data, std::size_t rows, std::size_t cols, std::size_t i,
                               std::size_t j) {
    double s = 0.0;
    for (std::size_t k = 0; k < cols; ++k) {
        const double diff = data[j + k * rows] - data[i + k * rows];
        s += diff * diff;
    }
    return s;
}

// Distances between the rows of a rows-by-cols sample, raised to `exponent`
// unless it is exactly 1; or, with `is_distance`, a copy of the strict lower
// triangle of a given rows-by-rows distance matrix (its diagonal and upper
// triangle are never read, and `exponent` is not applied to given distances).
inline SquareMatrix distance_matrix(const double* data, std::size_t rows, std::size_t cols, bool is_distance,
                                    double exponent) {
    const std::size_t n = rows;
    SquareMatrix dist = make_square_matrix(n);
    if (is_distance) {
        for (std::size_t c = 0; c + 1 < n; ++c)
            for (std::size_t r = c + 1; r < n; ++r) {
                const double v = data[r + c * n];
                dist[c * n + r] = v;
                dist[r * n + c] = v;
            }
        return dist;
    }
    for (std::size_t i = 0; i + 1 < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            double h = std::sqrt(squared_distance(data, rows, cols, i, j));
            if (exponent != 1.0) h = std::pow(h, exponent);
            dist[i * n + j] = h;
            dist[j * n + i] = h;
        }
    return dist;
}

// Gaussian kernel weights with unit bandwidth: scale on the diagonal and
// exp(-s / 2) * scale off it, the exponential taken before the scaling.
inline SquareMatrix kernel_matrix(const double* data, std::size_t rows, std::size_t cols, double kernel_scale) {
    const std::size_t n = rows;
    SquareMatrix kern = make_square_matrix(n);
    for (std::size_t i = 0; i < n; ++i) {
        kern[i * n + i] = kernel_scale;
        for (std::size_t j = i + 1; j < n; ++j) {
            const double s = squared_distance(data, rows, cols, i, j);
            const double weight = std::exp(s * (-0.5)) * kernel_scale;
            kern[i * n + j] = weight;
            kern[j * n + i] = weight;
        }
    }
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
