// R glue: the .Call entry points and their registration.
//
// Both entry points share one frame: R's random-number scope is entered
// before any argument is converted and left exactly once, also when the call
// fails; arguments are converted from the last to the first (so the error
// reported for several bad arguments is that of the one nearest the end);
// every C++ exception becomes an R error condition raised by base R's `stop`.
//
// The condition builder (call_frame and error_condition below) follows
// Rcpp's END_RCPP (VOID_END_RCPP in Rcpp/macros/macros.h and
// exception_to_condition_template in Rcpp/exceptions.h, Rcpp 1.0.10): the
// same catch clauses in the same order, the same condition (message, call,
// C++ stack trace, classes c(<exception class>, "C++Error", "error",
// "condition")), raised the same way. One thing differs: the caller's call is
// looked up by calling_function_call(), not by Rcpp's get_last_call(), which
// evaluates `sys.calls` by name in the global environment. The builder uses
// Rcpp's internals (Rcpp::internal::InterruptedException and resumeJump,
// Rcpp::LongjumpException, get_exception_classes, make_condition,
// rcpp_get_stack_trace, rcpp_set_stack_trace, string_to_try_error) and the
// classic evaluation that -DRCPP_NO_UNWIND_PROTECT selects (src/Makevars.in):
// DESCRIPTION asks for the Rcpp it was tested with, 1.0.10 or later. A newer
// Rcpp that changes END_RCPP or these internals calls for this file to be
// checked against it (tests/testthat/test-native-entry-points.R and
// test-failures.R cover the conditions).
#include <Rcpp.h>
#include <R_ext/Rdynload.h>
// Rcpp leaves this header out when its unwind-protected evaluation is off.
#include <Rcpp/unwindProtect.h>

#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "computations.h"
#include "core/parallel.h"

namespace {

// Converts one argument as Rcpp::as<T> does, under R's unwind protection: an
// R error raised by R's coercion (a warning that R's options turn into an
// error) unwinds these C++ frames as an exception, so the handles made before
// it are released and the random-number scope is left. Rcpp's own conversion
// errors are carried out of the protected callback and rethrown here.
template <class T>
T convert(SEXP object) {
    std::optional<T> value;
    std::exception_ptr failure;
    Rcpp::unwindProtect([&]() -> SEXP {
        try {
            value.emplace(Rcpp::as<T>(object));
        } catch (...) {
            failure = std::current_exception();
        }
        return R_NilValue;
    });
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

// The call of the R function that called the entry point, or NULL when there
// is none. Rcpp looks `sys.calls` up by name in the global environment, where
// a user's own function of that name can end the session; here base R's
// functions are used as objects, and anything but a list of calls gives NULL.
// The calls are listed from inside tryCatch(evalq(sys.calls(), .GlobalEnv)),
// so that the frames of the calling R code are seen; the caller is the call
// just before that tryCatch, which is recognised by the objects built here (R
// lists copies of the calls, but the copies share their elements).
SEXP calling_function_call() {
    Rcpp::Shelter<SEXP> shelter;
    SEXP base = R_BaseNamespace;
    SEXP sys_calls = shelter(Rf_findFun(Rf_install("sys.calls"), base));
    SEXP evalq = shelter(Rf_findFun(Rf_install("evalq"), base));
    SEXP try_catch = shelter(Rf_findFun(Rf_install("tryCatch"), base));
    SEXP identity = shelter(Rf_findFun(Rf_install("identity"), base));
    SEXP list_calls = shelter(Rf_lang1(sys_calls));
    SEXP in_global = shelter(Rf_lang3(evalq, list_calls, R_GlobalEnv));
    SEXP guarded = shelter(Rf_lang4(try_catch, in_global, identity, identity));
    SET_TAG(CDDR(guarded), Rf_install("error"));
    SET_TAG(CDR(CDDR(guarded)), Rf_install("interrupt"));
    SEXP calls = shelter(Rf_eval(guarded, R_BaseEnv));
    if (TYPEOF(calls) != LISTSXP) return R_NilValue;
    SEXP caller = R_NilValue;
    for (SEXP cell = calls; cell != R_NilValue && TYPEOF(cell) == LISTSXP; cell = CDR(cell)) {
        const SEXP listed = CAR(cell);
        if (TYPEOF(listed) == LANGSXP && CAR(listed) == try_catch && CDR(listed) != R_NilValue &&
            CADR(listed) == in_global)
            return caller;
        caller = CAR(cell);
    }
    return R_NilValue;
}

// The R error condition for a C++ exception: its message, the calling R
// function's call (when asked for), Rcpp's recorded native stack trace, and
// the classes c(<exception class>, "C++Error", "error", "condition").
template <class Exception>
SEXP error_condition(const Exception& ex, bool include_call) {
    const std::string ex_class = demangle(typeid(ex).name());
    Rcpp::Shelter<SEXP> shelter;
    SEXP call = include_call ? shelter(calling_function_call()) : R_NilValue;
    SEXP cppstack = include_call ? shelter(rcpp_get_stack_trace()) : R_NilValue;
    SEXP classes = shelter(get_exception_classes(ex_class));
    SEXP condition = shelter(make_condition(ex.what(), call, cppstack, classes));
    rcpp_set_stack_trace(R_NilValue);
    return condition;
}

// Runs `convert_and_compute(result)` inside the shared frame. The body
// converts the arguments, calls the computation and stores its list in
// `result`; its handles are released when it returns, then the
// random-number scope is left, then the result is handed to R.
//
// On failure, everything is released and the scope left while the exception
// unwinds; then a user interrupt is handed to R's interrupt processing, an R
// jump caught on the way is resumed, and any other exception becomes an R
// error condition raised by base R's `stop`, evaluated in the base
// environment so that no other function of that name is called. Every
// instantiation (one per entry point) keeps its own cached `stop` symbol.
template <class Body>
SEXP call_frame(Body convert_and_compute) {
    static SEXP stop_sym = Rf_install("stop");
    enum class Outcome { interrupted, error, jump } outcome;
    SEXP condition = R_NilValue;
    try {
        Rcpp::RObject result;
        Rcpp::RNGScope random_number_scope;
        convert_and_compute(result);
        return result;
    } catch (Rcpp::internal::InterruptedException&) {
        outcome = Outcome::interrupted;
    } catch (Rcpp::LongjumpException& ex) {
        outcome = Outcome::jump;
        condition = ex.token;
    } catch (Rcpp::exception& ex) {
        outcome = Outcome::error;
        ex.copy_stack_trace_to_r();
        condition = error_condition(ex, ex.include_call());
    } catch (std::exception& ex) {
        outcome = Outcome::error;
        condition = error_condition(ex, true);
    } catch (...) {
        outcome = Outcome::error;
        condition = string_to_try_error("c++ exception (unknown reason)");
    }
    switch (outcome) {
        case Outcome::interrupted:
            Rf_onintr();
            break;
        case Outcome::jump:
            Rcpp::internal::resumeJump(condition);
            break;
        case Outcome::error: {
            PROTECT(condition);
            SEXP expr = PROTECT(Rf_lang2(stop_sym, condition));
            Rf_eval(expr, R_BaseEnv);
            UNPROTECT(2);
            break;
        }
    }
    return R_NilValue;
}

}  // namespace

extern "C" SEXP _tavik_cdcor_cpp(SEXP x_sexp, SEXP y_sexp, SEXP z_sexp, SEXP kernel_scale_sexp,
                                 SEXP num_threads_sexp, SEXP x_is_distance_sexp, SEXP y_is_distance_sexp,
                                 SEXP exponent_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const double exponent = convert<double>(exponent_sexp);
        const bool y_is_distance = convert<bool>(y_is_distance_sexp);
        const bool x_is_distance = convert<bool>(x_is_distance_sexp);
        const int num_threads = convert<int>(num_threads_sexp);
        const double kernel_scale = convert<double>(kernel_scale_sexp);
        const Rcpp::NumericMatrix z = convert<Rcpp::NumericMatrix>(z_sexp);
        const Rcpp::NumericMatrix y = convert<Rcpp::NumericMatrix>(y_sexp);
        const Rcpp::NumericMatrix x = convert<Rcpp::NumericMatrix>(x_sexp);
        result = cdcor_cpp(x, y, z, kernel_scale, num_threads, x_is_distance, y_is_distance, exponent);
    });
}

extern "C" SEXP _tavik_cdcov_test_cpp(SEXP x_sexp, SEXP y_sexp, SEXP z_sexp, SEXP kernel_scale_sexp,
                                      SEXP num_bootstrap_sexp, SEXP num_threads_sexp, SEXP x_is_distance_sexp,
                                      SEXP y_is_distance_sexp, SEXP exponent_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const double exponent = convert<double>(exponent_sexp);
        const bool y_is_distance = convert<bool>(y_is_distance_sexp);
        const bool x_is_distance = convert<bool>(x_is_distance_sexp);
        const int num_threads = convert<int>(num_threads_sexp);
        const int num_bootstrap = convert<int>(num_bootstrap_sexp);
        const double kernel_scale = convert<double>(kernel_scale_sexp);
        const Rcpp::NumericMatrix z = convert<Rcpp::NumericMatrix>(z_sexp);
        const Rcpp::NumericMatrix y = convert<Rcpp::NumericMatrix>(y_sexp);
        const Rcpp::NumericMatrix x = convert<Rcpp::NumericMatrix>(x_sexp);
        result = cdcov_test_cpp(x, y, z, kernel_scale, num_bootstrap, num_threads, x_is_distance, y_is_distance,
                                exponent);
    });
}

// The replicates of the conditional test, with early stopping inside one
// call or without the observed statistic: the arguments of
// _tavik_cdcov_test_cpp, stop_after (0: none) and observed.
extern "C" SEXP _tavik_cdcov_replicates_cpp(SEXP x_sexp, SEXP y_sexp, SEXP z_sexp, SEXP kernel_scale_sexp,
                                            SEXP num_bootstrap_sexp, SEXP num_threads_sexp,
                                            SEXP x_is_distance_sexp, SEXP y_is_distance_sexp, SEXP exponent_sexp,
                                            SEXP stop_after_sexp, SEXP observed_sexp, SEXP weights_sexp,
                                            SEXP permutations_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const Rcpp::IntegerMatrix permutations = convert<Rcpp::IntegerMatrix>(permutations_sexp);
        const Rcpp::NumericVector weights = convert<Rcpp::NumericVector>(weights_sexp);
        const bool observed = convert<bool>(observed_sexp);
        const int stop_after = convert<int>(stop_after_sexp);
        const double exponent = convert<double>(exponent_sexp);
        const bool y_is_distance = convert<bool>(y_is_distance_sexp);
        const bool x_is_distance = convert<bool>(x_is_distance_sexp);
        const int num_threads = convert<int>(num_threads_sexp);
        const int num_bootstrap = convert<int>(num_bootstrap_sexp);
        const double kernel_scale = convert<double>(kernel_scale_sexp);
        const Rcpp::NumericMatrix z = convert<Rcpp::NumericMatrix>(z_sexp);
        const Rcpp::NumericMatrix y = convert<Rcpp::NumericMatrix>(y_sexp);
        const Rcpp::NumericMatrix x = convert<Rcpp::NumericMatrix>(x_sexp);
        result = cdcov_replicates_cpp(x, y, z, kernel_scale, num_bootstrap, num_threads, x_is_distance,
                                      y_is_distance, exponent, stop_after, observed, weights, permutations);
    });
}

// The test with a low-rank kernel (the fast method).
extern "C" SEXP _tavik_cdcov_fast_cpp(SEXP x_sexp, SEXP y_sexp, SEXP z_sexp, SEXP kernel_scale_sexp,
                                      SEXP num_bootstrap_sexp, SEXP num_threads_sexp, SEXP x_is_distance_sexp,
                                      SEXP y_is_distance_sexp, SEXP exponent_sexp, SEXP tolerance_sexp,
                                      SEXP max_rank_sexp, SEXP weights_sexp, SEXP permutations_sexp,
                                      SEXP stop_after_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const int stop_after = convert<int>(stop_after_sexp);
        const Rcpp::IntegerMatrix permutations = convert<Rcpp::IntegerMatrix>(permutations_sexp);
        const Rcpp::NumericVector weights = convert<Rcpp::NumericVector>(weights_sexp);
        const int max_rank = convert<int>(max_rank_sexp);
        const double tolerance = convert<double>(tolerance_sexp);
        const double exponent = convert<double>(exponent_sexp);
        const bool y_is_distance = convert<bool>(y_is_distance_sexp);
        const bool x_is_distance = convert<bool>(x_is_distance_sexp);
        const int num_threads = convert<int>(num_threads_sexp);
        const int num_bootstrap = convert<int>(num_bootstrap_sexp);
        const double kernel_scale = convert<double>(kernel_scale_sexp);
        const Rcpp::NumericMatrix z = convert<Rcpp::NumericMatrix>(z_sexp);
        const Rcpp::NumericMatrix y = convert<Rcpp::NumericMatrix>(y_sexp);
        const Rcpp::NumericMatrix x = convert<Rcpp::NumericMatrix>(x_sexp);
        result = cdcov_fast_cpp(x, y, z, kernel_scale, num_bootstrap, num_threads, x_is_distance, y_is_distance,
                                exponent, tolerance, max_rank, weights, permutations, stop_after);
    });
}

// The correlation with a low-rank kernel (the fast method).
extern "C" SEXP _tavik_cdcor_fast_cpp(SEXP x_sexp, SEXP y_sexp, SEXP z_sexp, SEXP kernel_scale_sexp,
                                      SEXP num_threads_sexp, SEXP x_is_distance_sexp, SEXP y_is_distance_sexp,
                                      SEXP exponent_sexp, SEXP tolerance_sexp, SEXP max_rank_sexp,
                                      SEXP max_error_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const double max_error = convert<double>(max_error_sexp);
        const int max_rank = convert<int>(max_rank_sexp);
        const double tolerance = convert<double>(tolerance_sexp);
        const double exponent = convert<double>(exponent_sexp);
        const bool y_is_distance = convert<bool>(y_is_distance_sexp);
        const bool x_is_distance = convert<bool>(x_is_distance_sexp);
        const int num_threads = convert<int>(num_threads_sexp);
        const double kernel_scale = convert<double>(kernel_scale_sexp);
        const Rcpp::NumericMatrix z = convert<Rcpp::NumericMatrix>(z_sexp);
        const Rcpp::NumericMatrix y = convert<Rcpp::NumericMatrix>(y_sexp);
        const Rcpp::NumericMatrix x = convert<Rcpp::NumericMatrix>(x_sexp);
        result = cdcor_fast_cpp(x, y, z, kernel_scale, num_threads, x_is_distance, y_is_distance, exponent,
                                tolerance, max_rank, max_error);
    });
}

// The rank the fast method's factorisation needs, or NA past max_rank.
extern "C" SEXP _tavik_low_rank_rank_cpp(SEXP z_sexp, SEXP kernel_scale_sexp, SEXP tolerance_sexp,
                                         SEXP max_rank_sexp, SEXP num_threads_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const int num_threads = convert<int>(num_threads_sexp);
        const int max_rank = convert<int>(max_rank_sexp);
        const double tolerance = convert<double>(tolerance_sexp);
        const double kernel_scale = convert<double>(kernel_scale_sexp);
        const Rcpp::NumericMatrix z = convert<Rcpp::NumericMatrix>(z_sexp);
        result = low_rank_rank_cpp(z, kernel_scale, tolerance, max_rank, num_threads);
    });
}

// The unconditional distance covariance and its permutation replicates.
extern "C" SEXP _tavik_dcov_cpp(SEXP x_sexp, SEXP y_sexp, SEXP permutations_sexp, SEXP num_threads_sexp,
                                SEXP x_is_distance_sexp, SEXP y_is_distance_sexp, SEXP exponent_sexp,
                                SEXP stop_after_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const int stop_after = convert<int>(stop_after_sexp);
        const double exponent = convert<double>(exponent_sexp);
        const bool y_is_distance = convert<bool>(y_is_distance_sexp);
        const bool x_is_distance = convert<bool>(x_is_distance_sexp);
        const int num_threads = convert<int>(num_threads_sexp);
        const Rcpp::IntegerMatrix permutations = convert<Rcpp::IntegerMatrix>(permutations_sexp);
        const Rcpp::NumericMatrix y = convert<Rcpp::NumericMatrix>(y_sexp);
        const Rcpp::NumericMatrix x = convert<Rcpp::NumericMatrix>(x_sexp);
        result = dcov_cpp(x, y, permutations, num_threads, x_is_distance, y_is_distance, exponent, stop_after);
    });
}

// Permutations drawn as sample.int(n) draws them, replicate after replicate.
extern "C" SEXP _tavik_draw_permutations_cpp(SEXP n_sexp, SEXP replicates_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const int replicates = convert<int>(replicates_sexp);
        const int n = convert<int>(n_sexp);
        result = draw_permutations_cpp(n, replicates);
    });
}

// Permutations within blocks, drawn as sample.int() draws each block's order.
extern "C" SEXP _tavik_draw_block_permutations_cpp(SEXP members_sexp, SEXP sizes_sexp, SEXP replicates_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const int replicates = convert<int>(replicates_sexp);
        const Rcpp::IntegerVector sizes = convert<Rcpp::IntegerVector>(sizes_sexp);
        const Rcpp::IntegerVector members = convert<Rcpp::IntegerVector>(members_sexp);
        result = draw_block_permutations_cpp(members, sizes, replicates);
    });
}

// Not one of the two computations: the criterion from which R chooses the
// test's default bandwidths (R/bandwidth_cv.R).
extern "C" SEXP _tavik_bandwidth_cv_cpp(SEXP u_sexp, SEXP phi_sexp, SEXP num_threads_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const int num_threads = convert<int>(num_threads_sexp);
        const Rcpp::NumericMatrix phi = convert<Rcpp::NumericMatrix>(phi_sexp);
        const Rcpp::NumericMatrix u = convert<Rcpp::NumericMatrix>(u_sexp);
        result = bandwidth_cv_cpp(u, phi, num_threads);
    });
}

// And the kernel of the distances of X that the criterion takes.
extern "C" SEXP _tavik_distance_kernel_cpp(SEXP values_sexp, SEXP squared_sexp, SEXP num_threads_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const int num_threads = convert<int>(num_threads_sexp);
        const bool squared = convert<bool>(squared_sexp);
        const Rcpp::NumericMatrix values = convert<Rcpp::NumericMatrix>(values_sexp);
        result = distance_kernel_cpp(values, squared, num_threads);
    });
}

// Not one of the two computations: the local linear regression that takes
// out of X and Y what Z explains (R/regression.R), its criterion and its fit.
extern "C" SEXP _tavik_local_linear_cv_cpp(SEXP u_sexp, SEXP v_sexp, SEXP x_sexp, SEXP ridge_sexp,
                                           SEXP num_threads_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const int num_threads = convert<int>(num_threads_sexp);
        const double ridge = convert<double>(ridge_sexp);
        const Rcpp::NumericMatrix x = convert<Rcpp::NumericMatrix>(x_sexp);
        const Rcpp::NumericMatrix v = convert<Rcpp::NumericMatrix>(v_sexp);
        const Rcpp::NumericMatrix u = convert<Rcpp::NumericMatrix>(u_sexp);
        result = local_linear_cv_cpp(u, v, x, ridge, num_threads);
    });
}

extern "C" SEXP _tavik_local_linear_fit_cpp(SEXP u_sexp, SEXP v_sexp, SEXP x_sexp, SEXP ridge_sexp,
                                            SEXP leave_out_sexp, SEXP num_threads_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const int num_threads = convert<int>(num_threads_sexp);
        const bool leave_out = convert<bool>(leave_out_sexp);
        const double ridge = convert<double>(ridge_sexp);
        const Rcpp::NumericMatrix x = convert<Rcpp::NumericMatrix>(x_sexp);
        const Rcpp::NumericMatrix v = convert<Rcpp::NumericMatrix>(v_sexp);
        const Rcpp::NumericMatrix u = convert<Rcpp::NumericMatrix>(u_sexp);
        result = local_linear_fit_cpp(u, v, x, ridge, leave_out, num_threads);
    });
}

// Not a computation: the environment of the hooks the computations call
// (R/native.R), registered by .onLoad.
// No call frame: nothing here draws random numbers or throws, and entering
// R's random-number scope at load time would create the user's .Random.seed.
extern "C" SEXP _tavik_register_native_hooks(SEXP hooks) {
    if (TYPEOF(hooks) != ENVSXP) Rf_error("the native hooks must be an environment");
    register_native_hooks(hooks);
    return R_NilValue;
}

// Not a computation: the memory one needs, c(matrices = , replicates = ) in
// bytes (core/memory_need.h), for the check that R/memory.R makes first. No
// call frame: it draws nothing, and entering R's random-number scope would
// touch the user's .Random.seed. The arguments are read by R's own coercion,
// whose errors are R errors raised before any C++ object exists.
extern "C" SEXP _tavik_memory_need_cpp(SEXP n_sexp, SEXP test_sexp, SEXP conditional_sexp, SEXP replicates_sexp,
                                       SEXP num_threads_sexp) {
    const double n = Rf_asReal(n_sexp);
    const double replicates = Rf_asReal(replicates_sexp);
    const int test = Rf_asLogical(test_sexp);
    const int conditional = Rf_asLogical(conditional_sexp);
    const int num_threads = Rf_asInteger(num_threads_sexp);
    if (!(n >= 0) || !(n < 4294967296.0) || !(replicates >= 0) || !(replicates < 9e15) || test == NA_LOGICAL ||
        conditional == NA_LOGICAL || num_threads == NA_INTEGER)
        Rf_error("memory_need: n and replicates must be counts, test and conditional TRUE or FALSE");
    const MemoryShares need = memory_need_cpp(n, test != 0, conditional != 0, replicates, num_threads);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[0] = need.matrices;
    REAL(out)[1] = need.replicates;
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("matrices"));
    SET_STRING_ELT(names, 1, Rf_mkChar("replicates"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

// The effective observations of the kernel neighbourhoods.
extern "C" SEXP _tavik_neighbourhoods_cpp(SEXP u_sexp, SEXP num_threads_sexp) {
    return call_frame([&](Rcpp::RObject& result) {
        const int num_threads = convert<int>(num_threads_sexp);
        const Rcpp::NumericMatrix u = convert<Rcpp::NumericMatrix>(u_sexp);
        result = neighbourhoods_cpp(u, num_threads);
    });
}

// Not a computation: the vector instruction sets (tavik_threads(verbose =
// TRUE) names them).
extern "C" SEXP _tavik_vector_sets_cpp() {
    return call_frame([&](Rcpp::RObject& result) { result = vector_sets_cpp(); });
}

// Not a computation: TRUE in a process forked since the library was loaded
// (tavik::forked_since_load, the one record of such forks; R/threads.R asks
// it). No call frame: it draws nothing and cannot fail.
extern "C" SEXP _tavik_forked_since_load() {
    return Rf_ScalarLogical(tavik::forked_since_load.load(std::memory_order_relaxed) ? TRUE : FALSE);
}

// Not a computation: sets the work per thread below which a region runs
// fewer threads (tavik::work_per_thread; 0 gives every region the threads
// asked for) and returns the one it replaces. R/native.R's
// work_per_thread() calls it, for the tests and the benchmarks.
extern "C" SEXP _tavik_set_work_per_thread(SEXP value_sexp) {
    const double old = tavik::work_per_thread.load(std::memory_order_relaxed);
    if (TYPEOF(value_sexp) == REALSXP && XLENGTH(value_sexp) == 1 && REAL(value_sexp)[0] >= 0.0)
        tavik::work_per_thread.store(REAL(value_sexp)[0], std::memory_order_relaxed);
    return Rf_ScalarReal(old);
}

static const R_CallMethodDef call_entries[] = {
    {"_tavik_cdcor_cpp", (DL_FUNC)&_tavik_cdcor_cpp, 8},
    {"_tavik_cdcov_test_cpp", (DL_FUNC)&_tavik_cdcov_test_cpp, 9},
    {"_tavik_bandwidth_cv_cpp", (DL_FUNC)&_tavik_bandwidth_cv_cpp, 3},
    {"_tavik_distance_kernel_cpp", (DL_FUNC)&_tavik_distance_kernel_cpp, 3},
    {"_tavik_cdcov_replicates_cpp", (DL_FUNC)&_tavik_cdcov_replicates_cpp, 13},
    {"_tavik_cdcov_fast_cpp", (DL_FUNC)&_tavik_cdcov_fast_cpp, 14},
    {"_tavik_cdcor_fast_cpp", (DL_FUNC)&_tavik_cdcor_fast_cpp, 11},
    {"_tavik_low_rank_rank_cpp", (DL_FUNC)&_tavik_low_rank_rank_cpp, 5},
    {"_tavik_local_linear_cv_cpp", (DL_FUNC)&_tavik_local_linear_cv_cpp, 5},
    {"_tavik_local_linear_fit_cpp", (DL_FUNC)&_tavik_local_linear_fit_cpp, 6},
    {"_tavik_dcov_cpp", (DL_FUNC)&_tavik_dcov_cpp, 8},
    {"_tavik_draw_permutations_cpp", (DL_FUNC)&_tavik_draw_permutations_cpp, 2},
    {"_tavik_draw_block_permutations_cpp", (DL_FUNC)&_tavik_draw_block_permutations_cpp, 3},
    {"_tavik_register_native_hooks", (DL_FUNC)&_tavik_register_native_hooks, 1},
    {"_tavik_memory_need_cpp", (DL_FUNC)&_tavik_memory_need_cpp, 5},
    {"_tavik_forked_since_load", (DL_FUNC)&_tavik_forked_since_load, 0},
    {"_tavik_vector_sets_cpp", (DL_FUNC)&_tavik_vector_sets_cpp, 0},
    {"_tavik_neighbourhoods_cpp", (DL_FUNC)&_tavik_neighbourhoods_cpp, 2},
    {"_tavik_set_work_per_thread", (DL_FUNC)&_tavik_set_work_per_thread, 1},
    {NULL, NULL, 0}};

extern "C" void R_init_tavik(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    tavik::register_fork_handler();
}
