// R glue: the .Call entry points and their registration.
//
// Both entry points share one frame: R's random-number scope is entered
// before any argument is converted and left exactly once, also when the call
// fails; arguments are converted from the last to the first (so the error
// reported for several bad arguments is that of the one nearest the end);
// every C++ exception becomes an R error condition raised by base R's `stop`.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "computations.h"

namespace {

// Runs `convert_and_compute(result)` inside the shared frame. The body
// converts the arguments, calls the computation and stores its list in
// `result`; its handles are released when it returns, then the
// random-number scope is left, then the result is handed to R. Every
// instantiation (one per entry point) keeps its own cached `stop` symbol.
template <class Body>
SEXP call_frame(Body convert_and_compute) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope random_number_scope;
    convert_and_compute(result);
    return result;
    END_RCPP
}

}  // namespace

extern "C" SEXP _tavik_cdcor_cpp(SEXP x_sexp, SEXP y_sexp, SEXP z_sexp, SEXP kernel_scale_sexp,
                                 SEXP num_threads_sexp, SEXP x_is_distance_sexp, SEXP y_is_distance_sexp,
                                 SEXP exponent_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const double exponent = Rcpp::as<double>(exponent_sexp);
        const bool y_is_distance = Rcpp::as<bool>(y_is_distance_sexp);
        const bool x_is_distance = Rcpp::as<bool>(x_is_distance_sexp);
        const int num_threads = Rcpp::as<int>(num_threads_sexp);
        const double kernel_scale = Rcpp::as<double>(kernel_scale_sexp);
        Rcpp::NumericMatrix z(z_sexp);
        Rcpp::NumericMatrix y(y_sexp);
        Rcpp::NumericMatrix x(x_sexp);
        result = cdcor_cpp(x, y, z, kernel_scale, num_threads, x_is_distance, y_is_distance, exponent);
    });
}

extern "C" SEXP _tavik_cdcov_test_cpp(SEXP x_sexp, SEXP y_sexp, SEXP z_sexp, SEXP kernel_scale_sexp,
                                      SEXP num_bootstrap_sexp, SEXP num_threads_sexp, SEXP x_is_distance_sexp,
                                      SEXP y_is_distance_sexp, SEXP exponent_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const double exponent = Rcpp::as<double>(exponent_sexp);
        const bool y_is_distance = Rcpp::as<bool>(y_is_distance_sexp);
        const bool x_is_distance = Rcpp::as<bool>(x_is_distance_sexp);
        const int num_threads = Rcpp::as<int>(num_threads_sexp);
        const int num_bootstrap = Rcpp::as<int>(num_bootstrap_sexp);
        const double kernel_scale = Rcpp::as<double>(kernel_scale_sexp);
        Rcpp::NumericMatrix z(z_sexp);
        Rcpp::NumericMatrix y(y_sexp);
        Rcpp::NumericMatrix x(x_sexp);
        result = cdcov_test_cpp(x, y, z, kernel_scale, num_bootstrap, num_threads, x_is_distance, y_is_distance,
                                exponent);
    });
}

static const R_CallMethodDef call_entries[] = {
    {"_tavik_cdcor_cpp", (DL_FUNC)&_tavik_cdcor_cpp, 8},
    {"_tavik_cdcov_test_cpp", (DL_FUNC)&_tavik_cdcov_test_cpp, 9},
    {NULL, NULL, 0}};

extern "C" void R_init_tavik(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}
