// Adapts R's matrix handles to the arithmetic core (src/core), which works on
// plain arrays of doubles and knows nothing of R. Everything that touches R
// (result vectors, the list, the uniform random numbers) happens here, on the
// calling thread, outside every parallel region.
#include "computations.h"

#include <R_ext/Random.h>
#include <R_ext/Utils.h>
// Rcpp leaves this header out when its unwind-protected evaluation is off;
// the allocations below still want it.
#include <Rcpp/unwindProtect.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cdcor.h"
#include "core/cdcov_test.h"
#include "core/matrices.h"

namespace {

// A plain view of an R double matrix: data, row and column counts.
struct SampleView {
    const double* data;
    std::size_t rows;
    std::size_t cols;
};

SampleView view_of(const Rcpp::NumericMatrix& m) {
    return SampleView{m.begin(), static_cast<std::size_t>(m.nrow()), static_cast<std::size_t>(m.ncol())};
}

[[noreturn]] void reject(const std::string& message) { throw std::invalid_argument(message); }

// Every sample needs one row per observation (n = rows of x), and a matrix
// handed in as distances must be n by n; checked before anything is computed
// so that nothing is ever read outside a matrix.
void check_shapes(const SampleView& x, const SampleView& y, const SampleView& z, bool x_is_distance,
                  bool y_is_distance) {
    const std::size_t n = x.rows;
    auto dims = [](const SampleView& s) {
        std::ostringstream out;
        out << s.rows << " x " << s.cols;
        return out.str();
    };
    if (x_is_distance && x.cols != n)
        reject("x is given as a distance matrix but is " + dims(x) + "; a distance matrix must be n x n");
    if (y.rows != n) {
        std::ostringstream out;
        out << "y has " << y.rows << " rows but x has " << n << "; x, y and z need one row per observation";
        reject(out.str());
    }
    if (y_is_distance && y.cols != n)
        reject("y is given as a distance matrix but is " + dims(y) + "; a distance matrix must be n x n (n = " +
               std::to_string(n) + ", the rows of x)");
    if (z.rows != n) {
        std::ostringstream out;
        out << "z has " << z.rows << " rows but x has " << n << "; x, y and z need one row per observation";
        reject(out.str());
    }
}

// A zero-filled R double vector. R's allocation runs under unwind protection,
// so an R-level failure (memory) unwinds the C++ frames and releases every
// native array on the way.
Rcpp::NumericVector new_r_double_vector(std::size_t length) {
    const R_xlen_t len = static_cast<R_xlen_t>(length);
    Rcpp::NumericVector out(Rcpp::unwindProtect([len]() { return Rf_allocVector(REALSXP, len); }));
    std::fill(out.begin(), out.end(), 0.0);
    return out;
}

Rcpp::NumericVector r_double_vector(const double* values, std::size_t length) {
    Rcpp::NumericVector out = new_r_double_vector(length);
    std::copy(values, values + length, out.begin());
    return out;
}

struct PairwiseMatrices {
    std::size_t n;
    tavik::SquareMatrix dx, dy, kern;
    std::vector<double> row_sums;
};

PairwiseMatrices pairwise_matrices(const Rcpp::NumericMatrix& x, const Rcpp::NumericMatrix& y,
                                   const Rcpp::NumericMatrix& z, double kernel_scale, bool x_is_distance,
                                   bool y_is_distance, double exponent, int threads,
                                   tavik::InterruptSignal& interrupt) {
    const SampleView xs = view_of(x), ys = view_of(y), zs = view_of(z);
    check_shapes(xs, ys, zs, x_is_distance, y_is_distance);
    PairwiseMatrices p;
    p.n = xs.rows;
    p.dx = tavik::distance_matrix(xs.data, xs.rows, xs.cols, x_is_distance, exponent, threads, interrupt);
    p.dy = tavik::distance_matrix(ys.data, ys.rows, ys.cols, y_is_distance, exponent, threads, interrupt);
    p.kern = tavik::kernel_matrix(zs.data, zs.rows, zs.cols, kernel_scale, threads, interrupt);
    p.row_sums = tavik::kernel_row_sums(p.kern, p.n);
    return p;
}

// Asked by the parallel loops on R's thread: has the user interrupted? R's
// check runs in a top-level context of its own, so the jump it makes on an
// interrupt never crosses these C++ frames. The computation then stops, every
// array is released on the way out, and the entry point raises R's interrupt.
void check_user_interrupt(void*) { R_CheckUserInterrupt(); }
bool user_interrupted() { return R_ToplevelExec(check_user_interrupt, nullptr) == FALSE; }

template <class Compute>
Rcpp::List interruptible(Compute compute) {
    try {
        return compute();
    } catch (const tavik::Interrupted&) {
        throw Rcpp::internal::InterruptedException();
    }
}

}  // namespace

Rcpp::List cdcor_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z, double kernel_scale,
                     int num_threads, bool x_is_distance, bool y_is_distance, double exponent) {
    return interruptible([&] {
        tavik::InterruptSignal interrupt(user_interrupted);
        const PairwiseMatrices p = pairwise_matrices(x, y, z, kernel_scale, x_is_distance, y_is_distance, exponent,
                                                     num_threads, interrupt);
        const std::size_t n = p.n;
        Rcpp::NumericVector cdc = new_r_double_vector(n);
        double* local = cdc.begin();
        tavik::local_cdcor_all(p.dx.data(), p.dy.data(), p.kern.data(), p.row_sums.data(), n, num_threads, local,
                               tavik::kernels(), interrupt);
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += local[i];
        const double stat = sum / static_cast<double>(n);
        Rcpp::List result;
        result["stat"] = r_double_vector(&stat, 1);
        result["cdc"] = cdc;
        return result;
    });
}

Rcpp::List cdcov_test_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z,
                          double kernel_scale, int num_bootstrap, int num_threads, bool x_is_distance,
                          bool y_is_distance, double exponent) {
    return interruptible([&] {
        tavik::InterruptSignal interrupt(user_interrupted);
        const PairwiseMatrices p = pairwise_matrices(x, y, z, kernel_scale, x_is_distance, y_is_distance, exponent,
                                                     num_threads, interrupt);
        const std::size_t n = p.n;
        tavik::SquareMatrix m = tavik::make_square_matrix(n);
        std::vector<double> quad_y(n), quad_xy(n), cross_xy(n), quad_x(n), local(n);
        tavik::observed_sums(p.dx.data(), p.dy.data(), p.kern.data(), n, num_threads, m.data(), quad_y.data(),
                             quad_xy.data(), cross_xy.data(), quad_x.data(), tavik::kernels(), interrupt);
        const double stat = tavik::test_statistic(quad_xy.data(), cross_xy.data(), quad_x.data(), quad_y.data(),
                                                  p.row_sums.data(), n, local.data());
        Rcpp::List result;
        result["stat"] = r_double_vector(&stat, 1);
        result["cdc"] = r_double_vector(local.data(), n);
        if (num_bootstrap >= 1) {
            const std::size_t replicates = static_cast<std::size_t>(num_bootstrap);
            const std::vector<std::int32_t> indices =
                tavik::draw_bootstrap_indices(p.kern.data(), n, replicates, [] { return unif_rand(); });
            const std::vector<double> boot =
                tavik::bootstrap_replicates(n, replicates, p.dx.data(), p.dy.data(), p.kern.data(), p.row_sums.data(),
                                            m.data(), quad_y.data(), indices.data(), num_threads, tavik::kernels(),
                                            interrupt);
            result["boot"] = r_double_vector(boot.data(), replicates);
        }
        return result;
    });
}
