// The two computation routines that the R entry points call.
#pragma once

#include <Rcpp.h>

Rcpp::List cdcor_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z, double kernel_scale,
                     int num_threads, bool x_is_distance, bool y_is_distance, double exponent);

Rcpp::List cdcov_test_cpp(Rcpp::NumericMatrix x, Rcpp::NumericMatrix y, Rcpp::NumericMatrix z,
                          double kernel_scale, int num_bootstrap, int num_threads, bool x_is_distance,
                          bool y_is_distance, double exponent);

// The bandwidth cross-validation criterion and its gradient (core/bandwidth_cv.h).
Rcpp::List bandwidth_cv_cpp(Rcpp::NumericMatrix u, Rcpp::NumericMatrix phi, int num_threads);
