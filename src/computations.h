// The two computation routines that the R entry points call.
#pragma once

#include <Rcpp.h>

Rcpp::List cdcor_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z, double kernel_scale,
                     int num_threads, bool x_is_distance, bool y_is_distance, double exponent);

Rcpp::List cdcov_test_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z,
                          double kernel_scale, int num_bootstrap, int num_threads, bool x_is_distance,
                          bool y_is_distance, double exponent);

// The replicates of the conditional test on R's stream. With `observed`,
// also "stat" and "cdc" and their rounding bounds "stat_bound" and
// "cdc_bound" (core/cdcov.h), and with stop_after = h >= 1 the replicates are
// evaluated in order until h of them reach the statistic ("boot" holds those
// used). Without `observed` (batches after the first) the X-side sums of the
// statistic are skipped. "fingerprint" is the sum of the Y-side sums that
// every replicate shares (quad_y), by which batches are checked against the
// first.
Rcpp::List cdcov_replicates_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z,
                                double kernel_scale, int num_bootstrap, int num_threads, bool x_is_distance,
                                bool y_is_distance, double exponent, int stop_after, bool observed,
                                Rcpp::NumericVector weights, Rcpp::IntegerMatrix permutations);

// The test with the kernel weights replaced by their low-rank factorisation
// (core/low_rank.h), stopped at `tolerance` of the diagonal or `max_rank`
// columns: "stat", "cdc", "boot", "rank" and the rounding bounds
// "stat_bound" and "cdc_bound" as for cdcov_replicates_cpp(); with
// `stop_after`, "boot" holds the replicates up to the one that settles the
// test, as there. `weights` and `permutations`
// as for cdcov_replicates_cpp(); the indices otherwise drawn from the exact
// kernel, as cdcov_test_cpp() draws them.
Rcpp::List cdcov_fast_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z,
                          double kernel_scale, int num_bootstrap, int num_threads, bool x_is_distance,
                          bool y_is_distance, double exponent, double tolerance, int max_rank,
                          Rcpp::NumericVector weights, Rcpp::IntegerMatrix permutations, int stop_after);

// The conditional distance correlation with the same low-rank kernel as
// cdcov_fast_cpp(): "stat", "cdc" (the local correlations), "rank" and
// "exact", the number of observations computed with the exact kernel
// because the fast value's distance from it could not be bounded by
// `max_error`.
Rcpp::List cdcor_fast_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z,
                          double kernel_scale, int num_threads, bool x_is_distance, bool y_is_distance,
                          double exponent, double tolerance, int max_rank, double max_error);

// The rank at which the pivoted Cholesky factorisation of the kernel on z
// leaves at most `tolerance` of its diagonal, NA if more than `max_rank`
// columns are needed ("rank"): what the fast method would cost, known
// before it runs.
Rcpp::List low_rank_rank_cpp(Rcpp::NumericMatrix z, double kernel_scale, double tolerance, int max_rank,
                             int num_threads);

// The kernel neighbourhoods (core/neighbourhoods.h) of the sample `u`,
// already divided by its bandwidths: "row_sums", "squared_sums" and
// "weight_shares".
Rcpp::List neighbourhoods_cpp(Rcpp::NumericMatrix u, int num_threads);

// The vector instruction sets of this build that the processor supports,
// widest first ("supported"), and the one in use ("in_use").
Rcpp::List vector_sets_cpp();

// The squared distance covariance without z and its permutation replicates
// (core/dcov.h); stop_after 0 uses every permutation.
Rcpp::List dcov_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::IntegerMatrix permutations,
                    int num_threads, bool x_is_distance, bool y_is_distance, double exponent, int stop_after);

// Permutations of 1..n, one per column, as sample.int(n) draws them from R's
// stream.
Rcpp::List draw_permutations_cpp(int n, int replicates);

// Permutations that move observations only within blocks, one per column:
// `members` lists 1..n block by block, `sizes` the blocks' sizes; each block's
// order is drawn from R's stream as sample.int(size) draws it, block after
// block, replicate after replicate.
Rcpp::List draw_block_permutations_cpp(Rcpp::IntegerVector members, Rcpp::IntegerVector sizes, int replicates);

// Registers the environment whose `progress` binding the computations call
// with their progress (R/native.R's native_hooks); once, at load time.
// `hooks` must be an environment.
void register_native_hooks(SEXP hooks);

// The bandwidth cross-validation criterion and its gradient (core/bandwidth_cv.h).
// The kernel of the distances of X for that criterion (core/bandwidth_cv.h):
// list(phi, bandwidth), from the sample or (`squared`) its squared distances.
Rcpp::List distance_kernel_cpp(Rcpp::NumericMatrix values, bool squared, int num_threads);

Rcpp::List bandwidth_cv_cpp(Rcpp::NumericMatrix u, Rcpp::NumericMatrix phi, int num_threads);

// The local linear regression of the columns of x on z (core/local_linear.h):
// `u` the kernel's columns of z divided by their bandwidths, `v` the columns
// that enter the line. The leave-one-out criterion with its gradient, and
// the fitted values.
Rcpp::List local_linear_cv_cpp(Rcpp::NumericMatrix u, Rcpp::NumericMatrix v, Rcpp::NumericMatrix x, double ridge,
                               int num_threads);
Rcpp::List local_linear_fit_cpp(Rcpp::NumericMatrix u, Rcpp::NumericMatrix v, Rcpp::NumericMatrix x, double ridge,
                                bool leave_out, int num_threads);

// The memory of a computation in bytes (core/memory_need.h): `matrices`,
// which grows with n^2, and `replicates`, with n times the replicates.
// `test` false is the correlation; `conditional` false the case without z.
struct MemoryShares {
    double matrices;
    double replicates;
};
MemoryShares memory_need_cpp(double n, bool test, bool conditional, double replicates, int num_threads);
