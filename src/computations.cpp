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
#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bandwidth_cv.h"
#include "core/cdcor.h"
#include "core/cdcov.h"
#include "core/dcov.h"
#include "core/local_linear.h"
#include "core/low_rank.h"
#include "core/neighbourhoods.h"
#include "core/matrices.h"
#include "core/memory_need.h"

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
        reject("y is given as a distance matrix but is " + dims(y) +
               "; a distance matrix must be n x n (n = " + std::to_string(n) + ", the rows of x)");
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
    PairwiseMatrices matrices;
    matrices.n = xs.rows;
    matrices.dx = tavik::distance_matrix(xs.data, xs.rows, xs.cols, x_is_distance, exponent, threads, interrupt);
    matrices.dy = tavik::distance_matrix(ys.data, ys.rows, ys.cols, y_is_distance, exponent, threads, interrupt);
    matrices.kern = tavik::kernel_matrix(zs.data, zs.rows, zs.cols, kernel_scale, threads, interrupt);
    matrices.row_sums = tavik::kernel_row_sums(matrices.kern, matrices.n);
    return matrices;
}

// The environment in which R code binds the hooks that the native code calls
// while it runs (R/native.R, `native_hooks`), registered once when the
// package is loaded and kept from the garbage collector.
SEXP native_hooks = R_NilValue;

// What R's thread does between work items while a computation runs (through
// tavik::InterruptSignal, at most every 50 ms): R's own check for interrupts,
// which also enforces setTimeLimit() and runs the user's condition handlers,
// and, during the bootstrap, the progress hook that R/native.R may set. Both
// run under R's unwind protection. Whatever condition ends them (a user
// interrupt, a time limit, an error from a handler or from the hook) is
// caught as R's continuation of that jump: the poll asks the workers to stop,
// the computation throws tavik::Interrupted on the calling thread, every
// array is released on the way out, and the entry point resumes the same
// jump, so R's handlers (tryCatch, try, on.exit) see exactly the condition
// that R raised. An R jump never crosses these C++ frames.
class CallerChecks {
public:
    CallerChecks() : continuation_(R_MakeUnwindCont()) { R_PreserveObject(continuation_); }
    ~CallerChecks() {
        if (!handed_over_) R_ReleaseObject(continuation_);
        if (hook_ != R_NilValue) R_ReleaseObject(hook_);
    }
    CallerChecks(const CallerChecks&) = delete;
    CallerChecks& operator=(const CallerChecks&) = delete;

    tavik::InterruptSignal& signal() { return signal_; }

    // From now on, report `total` items to the progress hook, if R set one.
    void report_progress(std::size_t total) {
        total_ = static_cast<double>(total);
        if (hook_ == R_NilValue) {
            hook_ = progress_hook();
            if (hook_ != R_NilValue) R_PreserveObject(hook_);
        }
        last_report_ = Clock::now();
    }

    // After tavik::Interrupted: resume the jump that R started. The entry
    // point's handler of Rcpp::LongjumpException releases the continuation.
    [[noreturn]] void resume_jump() {
        if (!jumped_) throw Rcpp::internal::InterruptedException();
        handed_over_ = true;
        throw Rcpp::LongjumpException(continuation_);
    }

private:
    using Clock = std::chrono::steady_clock;

    // The function bound to `progress` in the hooks environment that the
    // package registered when it was loaded (register_native_hooks()), or
    // NULL. Looked up without evaluating anything: R code set the binding
    // before the call.
    static SEXP progress_hook() {
        if (TYPEOF(native_hooks) != ENVSXP) return R_NilValue;
        SEXP hook = Rf_findVarInFrame(native_hooks, Rf_install("progress"));
        return Rf_isFunction(hook) ? hook : R_NilValue;
    }

    static SEXP run_checks(void* data) {
        CallerChecks& self = *static_cast<CallerChecks*>(data);
        R_CheckUserInterrupt();
        if (self.hook_ != R_NilValue && self.total_ > 0.0) {
            const Clock::time_point now = Clock::now();
            if (now - self.last_report_ >= std::chrono::milliseconds(250)) {
                self.last_report_ = now;
                SEXP done = PROTECT(Rf_ScalarReal(self.done_));
                SEXP total = PROTECT(Rf_ScalarReal(self.total_));
                SEXP call = PROTECT(Rf_lang3(self.hook_, done, total));
                Rf_eval(call, R_GlobalEnv);
                UNPROTECT(3);
            }
        }
        return R_NilValue;
    }

    // R calls this after leaving the protected context; on a jump, return to
    // poll() instead of letting R continue it.
    static void on_exit(void* data, Rboolean jump) {
        if (jump) std::longjmp(static_cast<CallerChecks*>(data)->jump_buffer_, 1);
    }

    // Called by tavik::InterruptSignal on R's thread; true stops the computation.
    static bool poll(void* context, std::size_t items_done) {
        CallerChecks& self = *static_cast<CallerChecks*>(context);
        self.done_ = static_cast<double>(items_done);
        if (setjmp(self.jump_buffer_) == 0) {
            R_UnwindProtect(run_checks, &self, on_exit, &self, self.continuation_);
            return false;
        }
        self.jumped_ = true;
        return true;
    }

    SEXP continuation_;
    SEXP hook_ = R_NilValue;
    double done_ = 0.0, total_ = 0.0;
    Clock::time_point last_report_ = Clock::now();
    std::jmp_buf jump_buffer_;
    bool jumped_ = false, handed_over_ = false;
    tavik::InterruptSignal signal_{&CallerChecks::poll, this};
};

// Runs compute(checks) and turns a stop requested from R's thread into the
// jump that R started.
template <class Compute>
Rcpp::List with_caller_checks(Compute compute) {
    CallerChecks checks;
    try {
        return compute(checks);
    } catch (const tavik::Interrupted&) {
        checks.resume_jump();
    }
}

}  // namespace

void register_native_hooks(SEXP hooks) {
    R_PreserveObject(hooks);
    if (native_hooks != R_NilValue) R_ReleaseObject(native_hooks);
    native_hooks = hooks;
}

namespace {

// The correlation's results: "stat", the mean of the local values summed in
// ascending order, and "cdc", the local values.
Rcpp::List correlation_result(const Rcpp::NumericVector& local_values, std::size_t n) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += local_values[i];
    const double stat = sum / static_cast<double>(n);
    Rcpp::List result;
    result["stat"] = r_double_vector(&stat, 1);
    result["cdc"] = local_values;
    return result;
}

}  // namespace

Rcpp::List cdcor_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z, double kernel_scale,
                     int num_threads, bool x_is_distance, bool y_is_distance, double exponent) {
    return with_caller_checks([&](CallerChecks& checks) {
        tavik::InterruptSignal& interrupt = checks.signal();
        const PairwiseMatrices matrices = pairwise_matrices(x, y, z, kernel_scale, x_is_distance, y_is_distance,
                                                            exponent, num_threads, interrupt);
        const std::size_t n = matrices.n;
        Rcpp::NumericVector local_values = new_r_double_vector(n);
        double* local = local_values.begin();
        tavik::local_cdcor_all(matrices.dx.data(), matrices.dy.data(), matrices.kern.data(),
                               matrices.row_sums.data(), n, num_threads, local, tavik::macro_kernels(),
                               interrupt);
        return correlation_result(local_values, n);
    });
}

namespace {

// What the observed statistic and every replicate of the test share: the
// Y-side products (y_products) and quad_y; with `observed`, also the statistic and the
// local values (the X-side sums that only the statistic needs).
struct TestSums {
    tavik::SquareMatrix y_products;
    std::vector<double> quad_y, local, bounds;
    double statistic = 0.0, statistic_bound = 0.0;
};

TestSums test_sums(const PairwiseMatrices& matrices, int num_threads, bool observed,
                   tavik::InterruptSignal& interrupt, const double* weights = nullptr, bool bounds = false) {
    const std::size_t n = matrices.n;
    TestSums sums{tavik::make_square_matrix(n), std::vector<double>(n), {}, {}, 0.0, 0.0};
    tavik::y_side_products(matrices.dy.data(), matrices.kern.data(), n, num_threads, sums.y_products.data(),
                           sums.quad_y.data(), tavik::macro_kernels(), interrupt);
    if (observed) {
        std::vector<double> quad_xy(n), cross_xy(n), quad_x(n);
        sums.local.resize(n);
        tavik::x_side_sums(matrices.dx.data(), matrices.dy.data(), matrices.kern.data(), sums.y_products.data(),
                           n, num_threads, quad_xy.data(), cross_xy.data(), quad_x.data(), tavik::macro_kernels(),
                           interrupt);
        sums.statistic = tavik::test_statistic(quad_xy.data(), cross_xy.data(), quad_x.data(), sums.quad_y.data(),
                                               matrices.row_sums.data(), n, sums.local.data(), weights);
        if (bounds) {
            sums.bounds.resize(n);
            sums.statistic_bound = tavik::test_statistic_bound(quad_xy.data(), cross_xy.data(), quad_x.data(),
                                                               sums.quad_y.data(), matrices.row_sums.data(),
                                                               sums.local.data(), n, sums.bounds.data(), weights);
        }
    }
    return sums;
}

// The statistics of the replicates, indices as drawn; with `stop`, as many
// as it needs.
std::vector<double> test_replicates(const PairwiseMatrices& matrices, const TestSums& sums,
                                    const std::vector<std::int32_t>& indices, std::size_t replicates,
                                    int num_threads, tavik::InterruptSignal& interrupt,
                                    tavik::SequentialStop* stop = nullptr, const double* weights = nullptr) {
    return tavik::bootstrap_replicates(matrices.n, replicates, matrices.dx.data(), matrices.dy.data(),
                                       matrices.kern.data(), matrices.row_sums.data(), sums.y_products.data(),
                                       sums.quad_y.data(), indices.data(), num_threads, tavik::macro_kernels(),
                                       interrupt, tavik::BootstrapSchedule::automatic, stop, weights);
}

// Given orders of X's observations, which replace the drawn ones: an
// n-by-replicates matrix, column r replicate r's order, 1-based. Whether
// there are any (no columns: none), checked against n and the replicates.
bool check_given_orders(const Rcpp::IntegerMatrix& permutations, std::size_t rows, int num_bootstrap) {
    if (permutations.ncol() == 0) return false;
    if (static_cast<std::size_t>(permutations.nrow()) != rows)
        reject("permutations must have one row per observation");
    if (permutations.ncol() != num_bootstrap) reject("permutations must have num_bootstrap columns");
    return true;
}

// The given orders as 0-based indices, each checked to lie in 1..n; R is
// asked every 2^20 of them.
std::vector<std::int32_t> given_orders(const Rcpp::IntegerMatrix& permutations, std::size_t rows,
                                       tavik::InterruptSignal& interrupt) {
    std::vector<std::int32_t> indices(rows * static_cast<std::size_t>(permutations.ncol()));
    const int* values = permutations.begin();
    for (std::size_t i = 0; i < indices.size(); ++i) {
        interrupt.check_every(i, std::size_t{1} << 20);
        if (values[i] == NA_INTEGER || values[i] < 1 || static_cast<std::size_t>(values[i]) > rows)
            reject("permutations holds a value outside 1..n");
        indices[i] = static_cast<std::int32_t>(values[i] - 1);
    }
    return indices;
}

// The orders of the replicates: those given, or the local bootstrap's
// draws from R's stream on the exact kernel. Every order is drawn before
// any replicate is computed (also when early stopping will use fewer): the
// same draws in the same order, and the same state of R's stream after.
// From here on the replicates are reported to the progress hook.
std::vector<std::int32_t> replicate_orders(std::vector<std::int32_t>&& given_indices, bool given,
                                           const PairwiseMatrices& matrices, std::size_t replicates,
                                           CallerChecks& checks) {
    std::vector<std::int32_t> indices =
        given ? std::move(given_indices)
              : tavik::draw_bootstrap_indices(
                    matrices.kern.data(), matrices.n, replicates, [] { return unif_rand(); }, checks.signal());
    checks.report_progress(replicates);
    return indices;
}

// "stat" and "cdc": the observed statistic and its local values.
void put_observed(Rcpp::List& result, const TestSums& sums, std::size_t n) {
    result["stat"] = r_double_vector(&sums.statistic, 1);
    result["cdc"] = r_double_vector(sums.local.data(), n);
}

}  // namespace

Rcpp::List cdcov_test_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z,
                          double kernel_scale, int num_bootstrap, int num_threads, bool x_is_distance,
                          bool y_is_distance, double exponent) {
    return with_caller_checks([&](CallerChecks& checks) {
        tavik::InterruptSignal& interrupt = checks.signal();
        const PairwiseMatrices matrices = pairwise_matrices(x, y, z, kernel_scale, x_is_distance, y_is_distance,
                                                            exponent, num_threads, interrupt);
        const std::size_t n = matrices.n;
        const TestSums sums = test_sums(matrices, num_threads, true, interrupt);
        Rcpp::List result;
        put_observed(result, sums, n);
        if (num_bootstrap >= 1) {
            const std::size_t replicates = static_cast<std::size_t>(num_bootstrap);
            const std::vector<std::int32_t> indices = replicate_orders({}, false, matrices, replicates, checks);
            const std::vector<double> boot =
                test_replicates(matrices, sums, indices, replicates, num_threads, interrupt);
            result["boot"] = r_double_vector(boot.data(), replicates);
        }
        return result;
    });
}

namespace {

// The weights of the local values in the statistic: the caller's, one per
// observation, or nullptr (empty) for the kernel density's.
const double* statistic_weights_of(const Rcpp::NumericVector& weights, std::size_t rows) {
    if (weights.size() == 0) return nullptr;
    if (static_cast<std::size_t>(weights.size()) != rows)
        reject("weights must be empty or hold one weight per observation");
    return weights.begin();
}

}  // namespace

Rcpp::List cdcov_replicates_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z,
                                double kernel_scale, int num_bootstrap, int num_threads, bool x_is_distance,
                                bool y_is_distance, double exponent, int stop_after, bool observed,
                                Rcpp::NumericVector weights, Rcpp::IntegerMatrix permutations) {
    if (num_bootstrap < 0) reject("num_bootstrap must be >= 0");
    const std::size_t rows = static_cast<std::size_t>(x.nrow());
    const double* statistic_weights = statistic_weights_of(weights, rows);
    // Given orders of X's observations replace the drawn ones; none is
    // drawn then.
    const bool given = check_given_orders(permutations, rows, num_bootstrap);
    if (stop_after < 0) reject("stop_after must be >= 0");
    if (stop_after > 0 && !observed) reject("stop_after needs the observed statistic");
    return with_caller_checks([&](CallerChecks& checks) {
        tavik::InterruptSignal& interrupt = checks.signal();
        std::vector<std::int32_t> given_indices =
            given ? given_orders(permutations, rows, interrupt) : std::vector<std::int32_t>();
        const PairwiseMatrices matrices = pairwise_matrices(x, y, z, kernel_scale, x_is_distance, y_is_distance,
                                                            exponent, num_threads, interrupt);
        const std::size_t n = matrices.n;
        const TestSums sums = test_sums(matrices, num_threads, observed, interrupt, statistic_weights, true);
        Rcpp::List result;
        if (observed) {
            put_observed(result, sums, n);
            result["stat_bound"] = r_double_vector(&sums.statistic_bound, 1);
            result["cdc_bound"] = r_double_vector(sums.bounds.data(), n);
        }
        // A fingerprint of the shared sums, by which batches computed
        // elsewhere can be checked against the one that computed the
        // statistic: the sum of quad_y, ascending.
        double fingerprint = 0.0;
        for (std::size_t a = 0; a < n; ++a) fingerprint += sums.quad_y[a];
        result["fingerprint"] = r_double_vector(&fingerprint, 1);
        const std::size_t replicates = static_cast<std::size_t>(num_bootstrap);
        const std::vector<std::int32_t> indices =
            replicate_orders(std::move(given_indices), given, matrices, replicates, checks);
        tavik::SequentialStop stop(replicates, static_cast<std::size_t>(stop_after), sums.statistic);
        const std::vector<double> boot = test_replicates(matrices, sums, indices, replicates, num_threads,
                                                         interrupt, &stop, statistic_weights);
        const std::size_t used = stop.used();
        result["boot"] = r_double_vector(boot.data(), used);
        return result;
    });
}

namespace {

// The fast method's factorisation of the kernel of `matrices`.
tavik::LowRankKernel low_rank_kernel_of(const PairwiseMatrices& matrices, double tolerance, int max_rank,
                                        tavik::InterruptSignal& interrupt) {
    return tavik::low_rank_kernel(matrices.kern.data(), matrices.n, tolerance, static_cast<std::size_t>(max_rank),
                                  tavik::macro_kernels(), interrupt);
}

}  // namespace

Rcpp::List cdcov_fast_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z,
                          double kernel_scale, int num_bootstrap, int num_threads, bool x_is_distance,
                          bool y_is_distance, double exponent, double tolerance, int max_rank,
                          Rcpp::NumericVector weights, Rcpp::IntegerMatrix permutations, int stop_after) {
    if (num_bootstrap < 0) reject("num_bootstrap must be >= 0");
    if (stop_after < 0) reject("stop_after must be >= 0");
    if (!(tolerance >= 0.0)) reject("tolerance must be >= 0");
    if (max_rank < 1) reject("max_rank must be >= 1");
    const std::size_t rows = static_cast<std::size_t>(x.nrow());
    const double* statistic_weights = statistic_weights_of(weights, rows);
    const bool given = check_given_orders(permutations, rows, num_bootstrap);
    return with_caller_checks([&](CallerChecks& checks) {
        tavik::InterruptSignal& interrupt = checks.signal();
        std::vector<std::int32_t> given_indices =
            given ? given_orders(permutations, rows, interrupt) : std::vector<std::int32_t>();
        const PairwiseMatrices matrices = pairwise_matrices(x, y, z, kernel_scale, x_is_distance, y_is_distance,
                                                            exponent, num_threads, interrupt);
        const std::size_t n = matrices.n;
        const tavik::LowRankKernel kernel = low_rank_kernel_of(matrices, tolerance, max_rank, interrupt);
        const tavik::LowRankShared shared =
            tavik::low_rank_shared(kernel, matrices.dy.data(), num_threads, tavik::macro_kernels(), interrupt);
        std::vector<double> local(n);
        const double statistic =
            tavik::low_rank_observed(kernel, shared, matrices.dx.data(), matrices.dy.data(), num_threads,
                                     statistic_weights, local.data(), tavik::macro_kernels(), interrupt);
        std::vector<double> bounds(n);
        const double statistic_bound = tavik::low_rank_statistic_bound(
            kernel, tavik::low_rank_error_terms(kernel, matrices.row_sums.data()),
            tavik::largest_entry(matrices.dx.data(), n), tavik::largest_entry(matrices.dy.data(), n),
            local.data(), statistic_weights, bounds.data());
        Rcpp::List result;
        result["stat"] = r_double_vector(&statistic, 1);
        result["cdc"] = r_double_vector(local.data(), n);
        result["stat_bound"] = r_double_vector(&statistic_bound, 1);
        result["cdc_bound"] = r_double_vector(bounds.data(), n);
        const double rank = static_cast<double>(kernel.rank);
        result["rank"] = r_double_vector(&rank, 1);
        const std::size_t replicates = static_cast<std::size_t>(num_bootstrap);
        // The same draws as the exact method's, from the exact kernel.
        const std::vector<std::int32_t> indices =
            replicate_orders(std::move(given_indices), given, matrices, replicates, checks);
        tavik::SequentialStop stop(replicates, static_cast<std::size_t>(stop_after), statistic);
        const std::vector<double> boot = tavik::low_rank_replicates(
            kernel, shared, matrices.dx.data(), matrices.dy.data(), indices.data(), replicates, num_threads,
            statistic_weights, tavik::macro_kernels(), interrupt, &stop);
        result["boot"] = r_double_vector(boot.data(), stop.used());
        return result;
    });
}

Rcpp::List cdcor_fast_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z,
                          double kernel_scale, int num_threads, bool x_is_distance, bool y_is_distance,
                          double exponent, double tolerance, int max_rank, double max_error) {
    if (!(tolerance >= 0.0)) reject("tolerance must be >= 0");
    if (!(max_error >= 0.0)) reject("max_error must be >= 0");
    if (max_rank < 1) reject("max_rank must be >= 1");
    return with_caller_checks([&](CallerChecks& checks) {
        tavik::InterruptSignal& interrupt = checks.signal();
        const PairwiseMatrices matrices = pairwise_matrices(x, y, z, kernel_scale, x_is_distance, y_is_distance,
                                                            exponent, num_threads, interrupt);
        const std::size_t n = matrices.n;
        const tavik::LowRankKernel kernel = low_rank_kernel_of(matrices, tolerance, max_rank, interrupt);
        Rcpp::NumericVector local_values = new_r_double_vector(n);
        double* local = local_values.begin();
        const double exact = static_cast<double>(tavik::low_rank_correlation(
            kernel, matrices.dx.data(), matrices.dy.data(), matrices.kern.data(), matrices.row_sums.data(),
            max_error, num_threads, local, tavik::macro_kernels(), interrupt));
        Rcpp::List result = correlation_result(local_values, n);
        const double rank = static_cast<double>(kernel.rank);
        result["rank"] = r_double_vector(&rank, 1);
        result["exact"] = r_double_vector(&exact, 1);
        return result;
    });
}

Rcpp::List low_rank_rank_cpp(Rcpp::NumericMatrix z, double kernel_scale, double tolerance, int max_rank,
                             int num_threads) {
    if (!(tolerance >= 0.0)) reject("tolerance must be >= 0");
    if (max_rank < 1) reject("max_rank must be >= 1");
    return with_caller_checks([&](CallerChecks& checks) {
        tavik::InterruptSignal& interrupt = checks.signal();
        const SampleView zs = view_of(z);
        const tavik::SquareMatrix kern =
            tavik::kernel_matrix(zs.data, zs.rows, zs.cols, kernel_scale, num_threads, interrupt);
        const tavik::LowRankKernel kernel =
            tavik::low_rank_kernel(kern.data(), zs.rows, tolerance, static_cast<std::size_t>(max_rank),
                                   tavik::macro_kernels(), interrupt);
        const double rank = kernel.complete ? static_cast<double>(kernel.rank) : NA_REAL;
        Rcpp::List result;
        result["rank"] = r_double_vector(&rank, 1);
        return result;
    });
}

Rcpp::List neighbourhoods_cpp(Rcpp::NumericMatrix u, int num_threads) {
    return with_caller_checks([&](CallerChecks& checks) {
        const SampleView us = view_of(u);
        const tavik::Neighbourhoods found =
            tavik::neighbourhoods(us.data, us.rows, us.cols, num_threads, checks.signal());
        Rcpp::List result;
        result["row_sums"] = r_double_vector(found.row_sums.data(), us.rows);
        result["squared_sums"] = r_double_vector(found.squared_sums.data(), us.rows);
        result["weight_shares"] = r_double_vector(found.weight_shares.data(), us.rows);
        return result;
    });
}

Rcpp::List vector_sets_cpp() {
    const std::vector<const tavik::MacroKernels*> sets = tavik::supported_macro_kernels();
    Rcpp::CharacterVector supported(sets.size());
    for (std::size_t i = 0; i < sets.size(); ++i) supported[i] = sets[i]->name;
    Rcpp::List result;
    result["in_use"] = Rcpp::CharacterVector::create(tavik::macro_kernels().name);
    result["supported"] = supported;
    return result;
}

Rcpp::List dcov_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::IntegerMatrix permutations,
                    int num_threads, bool x_is_distance, bool y_is_distance, double exponent, int stop_after) {
    const SampleView xs = view_of(x), ys = view_of(y);
    const SampleView none{nullptr, xs.rows, 0};
    check_shapes(xs, ys, none, x_is_distance, y_is_distance);
    const std::size_t n = xs.rows;
    if (static_cast<std::size_t>(permutations.nrow()) != n)
        reject("permutations has " + std::to_string(permutations.nrow()) + " rows but x has " + std::to_string(n) +
               "; each column must be a permutation of 1..n");
    if (stop_after < 0) reject("stop_after must be >= 0");
    const std::size_t replicates = static_cast<std::size_t>(permutations.ncol());
    return with_caller_checks([&](CallerChecks& checks) {
        tavik::InterruptSignal& interrupt = checks.signal();
        // 0-based indices, each checked to lie in 1..n first.
        std::vector<std::int32_t> perms(n * replicates);
        const int* given = permutations.begin();
        for (std::size_t i = 0; i < n * replicates; ++i) {
            interrupt.check_every(i, std::size_t{1} << 20);
            const int v = given[i];
            if (v == NA_INTEGER || v < 1 || static_cast<std::size_t>(v) > n)
                reject("permutations holds a value outside 1..n (n = " + std::to_string(n) + ")");
            perms[i] = static_cast<std::int32_t>(v - 1);
        }
        tavik::SquareMatrix a =
            tavik::distance_matrix(xs.data, n, xs.cols, x_is_distance, exponent, num_threads, interrupt);
        tavik::SquareMatrix b =
            tavik::distance_matrix(ys.data, n, ys.cols, y_is_distance, exponent, num_threads, interrupt);
        tavik::double_centre(a.data(), n, num_threads, interrupt);
        tavik::double_centre(b.data(), n, num_threads, interrupt);
        const double stat = tavik::permuted_cross_product(a.data(), b.data(), nullptr, n);
        const double var_x = tavik::permuted_cross_product(a.data(), a.data(), nullptr, n);
        const double var_y = tavik::permuted_cross_product(b.data(), b.data(), nullptr, n);
        Rcpp::List result;
        result["stat"] = r_double_vector(&stat, 1);
        result["var_x"] = r_double_vector(&var_x, 1);
        result["var_y"] = r_double_vector(&var_y, 1);
        checks.report_progress(replicates);
        std::vector<double> values(replicates);
        tavik::SequentialStop stop(replicates, static_cast<std::size_t>(stop_after), stat);
        tavik::permutation_replicates(a.data(), b.data(), perms.data(), n, replicates, values.data(), num_threads,
                                      interrupt, &stop);
        const std::size_t used = stop.used();
        result["perm"] = r_double_vector(values.data(), used);
        return result;
    });
}

namespace {

// One order of `size` items as sample.int(size) draws it, 0-based, into
// `order`: R's draw without replacement (R_unif_index, which follows
// RNGkind()'s sample.kind), taking the drawn entry of the pool and moving the
// pool's last entry into its place. `pool` holds at least `size` ints.
void draw_order(int size, int* pool, int* order) {
    for (int i = 0; i < size; ++i) pool[i] = i;
    int left = size;
    for (int i = 0; i < size; ++i) {
        const int j = static_cast<int>(R_unif_index(static_cast<double>(left)));
        order[i] = pool[j];
        pool[j] = pool[--left];
    }
}

}  // namespace

Rcpp::List draw_permutations_cpp(int n, int replicates) {
    if (n < 1) reject("n must be >= 1");
    if (replicates < 0) reject("replicates must be >= 0");
    return with_caller_checks([&](CallerChecks& checks) {
        tavik::InterruptSignal& interrupt = checks.signal();
        Rcpp::IntegerMatrix perms(
            Rcpp::unwindProtect([n, replicates]() { return Rf_allocMatrix(INTSXP, n, replicates); }));
        std::vector<int> pool(static_cast<std::size_t>(n));
        int* out = perms.begin();
        // Each column is what sample.int(n) gives. R is asked between
        // columns, every 2^16 draws or so (millions take seconds).
        std::size_t drawn = 0;
        for (int r = 0; r < replicates; ++r) {
            interrupt.check_drawn(drawn, static_cast<std::size_t>(n));
            int* column = out + static_cast<std::size_t>(r) * static_cast<std::size_t>(n);
            draw_order(n, pool.data(), column);
            for (int i = 0; i < n; ++i) ++column[i];
        }
        Rcpp::List result;
        result["perm"] = perms;
        return result;
    });
}

Rcpp::List draw_block_permutations_cpp(Rcpp::IntegerVector members, Rcpp::IntegerVector sizes, int replicates) {
    if (replicates < 0) reject("replicates must be >= 0");
    const std::size_t n = static_cast<std::size_t>(members.size());
    std::size_t total = 0;
    for (const int size : sizes) {
        if (size == NA_INTEGER || size < 1) reject("every block needs at least one member");
        total += static_cast<std::size_t>(size);
    }
    if (total != n) reject("the block sizes must add up to the number of members");
    std::vector<char> seen(n, 0);
    for (const int m : members) {
        if (m == NA_INTEGER || m < 1 || static_cast<std::size_t>(m) > n || seen[static_cast<std::size_t>(m - 1)])
            reject("members must hold each of 1..n once");
        seen[static_cast<std::size_t>(m - 1)] = 1;
    }
    const int count = static_cast<int>(n);
    return with_caller_checks([&](CallerChecks& checks) {
        tavik::InterruptSignal& interrupt = checks.signal();
        Rcpp::IntegerMatrix perms(
            Rcpp::unwindProtect([count, replicates]() { return Rf_allocMatrix(INTSXP, count, replicates); }));
        std::vector<int> pool(n), order(n);
        int* out = perms.begin();
        // Replicate after replicate, block after block, each block's order
        // drawn as sample.int(size) draws it: position members[first + i]
        // receives members[first + order_i]. R is asked between replicates,
        // every 2^16 draws or so.
        std::size_t drawn = 0;
        for (int r = 0; r < replicates; ++r) {
            interrupt.check_drawn(drawn, n);
            int* column = out + static_cast<std::size_t>(r) * n;
            std::size_t first = 0;
            for (const int size : sizes) {
                draw_order(size, pool.data(), order.data());
                for (std::size_t i = 0; i < static_cast<std::size_t>(size); ++i) {
                    const R_xlen_t at = static_cast<R_xlen_t>(first + i);
                    const R_xlen_t from = static_cast<R_xlen_t>(first + static_cast<std::size_t>(order[i]));
                    column[members[at] - 1] = members[from];
                }
                first += static_cast<std::size_t>(size);
            }
        }
        Rcpp::List result;
        result["perm"] = perms;
        return result;
    });
}

Rcpp::List bandwidth_cv_cpp(Rcpp::NumericMatrix u, Rcpp::NumericMatrix phi, int num_threads) {
    const SampleView us = view_of(u), ps = view_of(phi);
    if (ps.rows != us.rows || ps.cols != us.rows)
        reject("phi must be n x n for the n rows of u, but is " + std::to_string(ps.rows) + " x " +
               std::to_string(ps.cols) + " for " + std::to_string(us.rows) + " rows");
    return with_caller_checks([&](CallerChecks& checks) {
        const std::vector<double> criterion =
            tavik::bandwidth_cv_criterion(us.data, us.rows, us.cols, ps.data, num_threads, checks.signal());
        Rcpp::List result;
        result["value"] = r_double_vector(criterion.data(), 1);
        result["gradient"] = r_double_vector(criterion.data() + 1, us.cols);
        result["terms"] = r_double_vector(criterion.data() + 1 + us.cols, us.rows);
        return result;
    });
}

Rcpp::List distance_kernel_cpp(Rcpp::NumericMatrix values, bool squared, int num_threads) {
    const SampleView vs = view_of(values);
    if (squared && vs.cols != vs.rows)
        reject("squared distances must be n x n, but are " + std::to_string(vs.rows) + " x " +
               std::to_string(vs.cols));
    const std::size_t n = vs.rows;
    return with_caller_checks([&](CallerChecks& checks) {
        Rcpp::NumericMatrix phi(static_cast<int>(n), static_cast<int>(n));
        const double b =
            tavik::distance_kernel(vs.data, n, vs.cols, squared, phi.begin(), num_threads, checks.signal());
        Rcpp::List result;
        result["phi"] = phi;
        result["bandwidth"] = r_double_vector(&b, 1);
        return result;
    });
}

MemoryShares memory_need_cpp(double n, bool test, bool conditional, double replicates, int num_threads) {
    const tavik::MemoryNeed need = tavik::memory_need(static_cast<std::size_t>(n), test, conditional,
                                                      static_cast<std::size_t>(replicates), num_threads);
    return MemoryShares{need.matrices, need.replicates};
}

namespace {

tavik::LocalLinearData local_linear_data(const Rcpp::NumericMatrix& u, const Rcpp::NumericMatrix& v,
                                         const Rcpp::NumericMatrix& x, double ridge) {
    const SampleView us = view_of(u), vs = view_of(v), xs = view_of(x);
    if (us.rows != xs.rows || vs.rows != xs.rows)
        reject("u, v and x need one row per observation, but have " + std::to_string(us.rows) + ", " +
               std::to_string(vs.rows) + " and " + std::to_string(xs.rows) + " rows");
    if (xs.rows < 2) reject("the local linear regression needs at least 2 observations");
    if (!(ridge > 0.0)) reject("ridge must be positive");
    return tavik::LocalLinearData{us.data, us.cols, vs.data, vs.cols, xs.data, xs.cols, xs.rows, ridge};
}

}  // namespace

Rcpp::List local_linear_cv_cpp(Rcpp::NumericMatrix u, Rcpp::NumericMatrix v, Rcpp::NumericMatrix x, double ridge,
                               int num_threads) {
    const tavik::LocalLinearData data = local_linear_data(u, v, x, ridge);
    return with_caller_checks([&](CallerChecks& checks) {
        const std::vector<double> criterion = tavik::local_linear_cv(data, num_threads, checks.signal());
        Rcpp::List result;
        result["value"] = r_double_vector(criterion.data(), 1);
        result["gradient"] = r_double_vector(criterion.data() + 1, data.kernel_cols);
        result["terms"] = r_double_vector(criterion.data() + 1 + data.kernel_cols, data.n);
        return result;
    });
}

Rcpp::List local_linear_fit_cpp(Rcpp::NumericMatrix u, Rcpp::NumericMatrix v, Rcpp::NumericMatrix x, double ridge,
                                bool leave_out, int num_threads) {
    const tavik::LocalLinearData data = local_linear_data(u, v, x, ridge);
    return with_caller_checks([&](CallerChecks& checks) {
        const std::vector<double> fitted = tavik::local_linear_fit(data, leave_out, num_threads, checks.signal());
        Rcpp::List result;
        result["fitted"] = r_double_vector(fitted.data(), fitted.size());
        return result;
    });
}
