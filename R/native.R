# One R function per native routine, each making the .Call itself and
# renaming what it returns. The registered routines keep the names that
# their contract fixes (the arguments num_bootstrap and num_threads, the
# results "stat", "cdc" and "boot"); the package's R code uses its own names
# for the same things (replicates and threads; statistic, local and
# bootstrap), and the functions below are
# the one place where the two meet. A native error names the function here
# that made the call. Every function gives the native code the threads that
# native_threads() allows (a forked child gets one, R/threads.R). Argument
# checking for users lives in the exported functions. At the end, the two
# functions that choose among these calls for a test's task
# (replicates_native(), fast_native()).

# Hooks that the native code looks up, on R's thread, while it runs (the
# environment is registered with the native code by .onLoad). During a
# bootstrap, a function bound to `progress` is called as progress(done, total)
# with the replicates finished so far, at most every quarter of a second; a
# condition it raises ends the computation with that condition.
native_hooks <- new.env(parent = emptyenv())

# The correlation with z: list(statistic, local).
correlation_native <- function(x, y, z, kernel_scale, threads, x_is_distance, y_is_distance,
                               exponent) {
  res <- .Call(`_tavik_cdcor_cpp`, x, y, z, kernel_scale, native_threads(threads),
               x_is_distance, y_is_distance, exponent)
  list(statistic = res$stat, local = res$cdc)
}

# The same with the kernel's low-rank factorisation (the fast method):
# list(statistic, local, rank, exact), `exact` the number of observations
# computed with the exact kernel because the fast value's distance from it
# could not be bounded by `max_error`.
correlation_native_fast <- function(x, y, z, kernel_scale, threads, x_is_distance, y_is_distance,
                                    exponent, tolerance, max_rank, max_error) {
  res <- .Call(`_tavik_cdcor_fast_cpp`, x, y, z, kernel_scale, native_threads(threads),
               x_is_distance, y_is_distance, exponent, as.double(tolerance), as.integer(max_rank),
               as.double(max_error))
  list(statistic = res$stat, local = res$cdc, rank = res$rank, exact = as.integer(res$exact))
}

# The rank of the kernel's factorisation at `tolerance`, NA where it needs
# more than `max_rank` columns.
low_rank_rank_native <- function(z, kernel_scale, tolerance, max_rank, threads) {
  .Call(`_tavik_low_rank_rank_cpp`, z, kernel_scale, as.double(tolerance), as.integer(max_rank),
        native_threads(threads))$rank
}

# The test with z: list(statistic, local, bootstrap), the bootstrap NULL
# when no replicate is asked for.
test_native <- function(x, y, z, kernel_scale, replicates, threads, x_is_distance, y_is_distance,
                        exponent) {
  res <- .Call(`_tavik_cdcov_test_cpp`, x, y, z, kernel_scale, replicates, native_threads(threads),
               x_is_distance, y_is_distance, exponent)
  list(statistic = res$stat, local = res$cdc, bootstrap = res$boot)
}

# The criterion from which the test's default bandwidths are chosen
# (bandwidth_cv.R): list(value, gradient, terms).
bandwidth_cv_native <- function(u, phi, threads) {
  .Call(`_tavik_bandwidth_cv_cpp`, u, phi, native_threads(threads))
}

# The kernel of the distances of X that the criterion takes (bandwidth_cv.R),
# an n-by-n matrix, from the sample's values or (`squared`) its squared
# distances.
distance_kernel_native <- function(values, squared, threads) {
  .Call(`_tavik_distance_kernel_cpp`, values, squared, native_threads(threads))$phi
}

# Replicates of the conditional test on R's stream, in one call, beyond the
# entry point's contract: list(statistic, local, fingerprint, bootstrap,
# statistic_bound, local_bound), the last two the rounding bounds of the
# statistic and of each local value (src/core/cdcov.h): a value within its
# bound is rounding error.
# `weights`, one per observation, replace the statistic's 12 (d_a / n)^4;
# `permutations` (an n-by-replicates integer matrix, column r the order of
# X's observations in replicate r) replace the bootstrap's draws, and then
# nothing is drawn.
# With `stop_after` = h >= 1 they are evaluated in order and only until h of
# them reach the statistic (the indices of all `replicates` are drawn first,
# as by test_native(), so R's stream ends where it would after the full run),
# and `bootstrap` holds those used. With `observed` FALSE (the batches after
# the first) the sums that only the observed statistic needs are skipped:
# statistic and local are NULL. `fingerprint` is the sum of the Y-side sums
# that every replicate shares, the same in every batch of one test.
test_native_replicates <- function(x, y, z, kernel_scale, replicates, threads, x_is_distance,
                                   y_is_distance, exponent, stop_after = 0L, observed = TRUE,
                                   weights = NULL, permutations = NULL) {
  res <- .Call(`_tavik_cdcov_replicates_cpp`, x, y, z, kernel_scale, replicates, native_threads(threads),
               x_is_distance, y_is_distance, exponent, as.integer(stop_after), observed,
               if (is.null(weights)) numeric(0) else as.double(weights),
               if (is.null(permutations)) matrix(0L, 0L, 0L) else permutations)
  list(statistic = res$stat, local = res$cdc, fingerprint = res$fingerprint, bootstrap = res$boot,
       statistic_bound = res$stat_bound, local_bound = res$cdc_bound)
}

# The test with the kernel weights replaced by a low-rank factorisation
# (src/core/low_rank.h), stopped at `tolerance` of their diagonal or at
# `max_rank` columns: list(statistic, local, bootstrap, rank,
# statistic_bound, local_bound), the bounds those of rounding as for
# test_native_replicates(). `weights`, `permutations` and `stop_after` as
# there; otherwise the bootstrap's indices are drawn from the exact kernel,
# as test_native() draws them.
test_native_fast <- function(x, y, z, kernel_scale, replicates, threads, x_is_distance, y_is_distance,
                             exponent, tolerance, max_rank, weights = NULL, permutations = NULL,
                             stop_after = 0L) {
  res <- .Call(`_tavik_cdcov_fast_cpp`, x, y, z, kernel_scale, replicates, native_threads(threads),
               x_is_distance, y_is_distance, exponent, as.double(tolerance), as.integer(max_rank),
               if (is.null(weights)) numeric(0) else as.double(weights),
               if (is.null(permutations)) matrix(0L, 0L, 0L) else permutations, as.integer(stop_after))
  list(statistic = res$stat, local = res$cdc, bootstrap = res$boot, rank = res$rank,
       statistic_bound = res$stat_bound, local_bound = res$cdc_bound)
}

# The local linear regression of the columns of x on z (regression.R): `u`
# the kernel's columns divided by their bandwidths, `v` the columns in the
# line. The leave-one-out criterion, list(value, gradient, terms), and the
# fitted values, an n-by-ncol(x) matrix.
local_linear_cv_native <- function(u, v, x, ridge, threads) {
  .Call(`_tavik_local_linear_cv_cpp`, u, v, x, ridge, native_threads(threads))
}

local_linear_fit_native <- function(u, v, x, ridge, leave_out, threads) {
  res <- .Call(`_tavik_local_linear_fit_cpp`, u, v, x, ridge, leave_out, native_threads(threads))
  matrix(res$fitted, nrow(x), ncol(x))
}

# The permutations of the test of independence: column r is replicate r's
# order of the observations of X, drawn from R's stream exactly as
# sample.int(n) draws it, one replicate after the other (natively, for
# speed: a loop of sample.int() calls takes longer than the test at n = 500).
draw_permutations <- function(n, replicates) {
  .Call(`_tavik_draw_permutations_cpp`, n, replicates)$perm
}

# Permutations that move observations only within blocks (regression.R): the
# blocks a list of index vectors; column r is replicate r's order, drawn from
# R's stream as `for (b in blocks) p[b] <- b[sample.int(length(b))]` draws it,
# replicate after replicate.
draw_block_permutations <- function(blocks, replicates) {
  .Call(`_tavik_draw_block_permutations_cpp`, as.integer(unlist(blocks, use.names = FALSE)),
        lengths(blocks), replicates)$perm
}

# The unconditional case in O(n^2): list(statistic, var_x, var_y,
# bootstrap), the squared distance covariances of X and Y, of X with itself
# and of Y with itself, and the statistic of each permutation in
# `permutations` (an n-by-R integer matrix), evaluated in order and, with
# `stop_after` = h, only until h of them reach the statistic.
independence_native <- function(x, y, permutations, threads, x_is_distance, y_is_distance, exponent,
                                stop_after = NULL) {
  res <- .Call(`_tavik_dcov_cpp`, x, y, permutations, native_threads(threads), x_is_distance, y_is_distance,
               exponent, if (is.null(stop_after)) 0L else as.integer(stop_after))
  list(statistic = res$stat, var_x = res$var_x, var_y = res$var_y, bootstrap = res$perm)
}

# The memory of the correlation (`test` FALSE) or of the test with
# `replicates` replicates, with z or without (`conditional`), on n
# observations with `threads` threads: c(matrices, replicates) in bytes, the
# share that grows with n^2 and the one that grows with n times the
# replicates (src/core/memory_need.h says what each counts).
memory_need_native <- function(n, test, conditional, replicates, threads) {
  .Call(`_tavik_memory_need_cpp`, as.double(n), test, conditional, as.double(replicates),
        native_threads(threads))
}

# The work (floating-point operations) per thread below which a parallel
# region runs fewer threads (src/core/parallel.h); `value` replaces it (0:
# every region gets the threads asked for) and the old one is returned
# invisibly. For the tests, which run the parallel paths on small problems,
# and the benchmarks.
work_per_thread <- function(value = NULL) {
  old <- .Call(`_tavik_set_work_per_thread`, if (is.null(value)) -1 else as.double(value))
  if (is.null(value)) old else invisible(old)
}

# Registers the environment of hooks above with the native code (once, when
# the package is loaded: R/load.R).
register_native_hooks <- function(hooks) invisible(.Call(`_tavik_register_native_hooks`, hooks))

# The kernel neighbourhoods of `u`, z divided by its bandwidths (the columns
# the kernel uses): list(row_sums, squared_sums, weight_shares).
neighbourhoods_native <- function(u, threads) {
  .Call(`_tavik_neighbourhoods_cpp`, u, native_threads(threads))
}

# The vector instruction sets of the build that this processor supports,
# widest first, and the one in use: list(in_use, supported).
vector_sets_native <- function() .Call(`_tavik_vector_sets_cpp`)

# TRUE in a process forked since the native library was loaded (R/threads.R).
forked_since_load_native <- function() .Call(`_tavik_forked_since_load`)

# One native call for `replicates` replicates on the session's stream:
# the local bootstrap with z, the permutations without (drawn with
# sample.int()'s draws, replicate after replicate), and for the test on
# regression residuals (task$blocks) permutations within blocks. With `stop_after` = h, the
# replicates are evaluated in order and only until h of them reach the
# statistic, all draws made first all the same. list(statistic, local,
# bootstrap, statistic_bound, local_bound, variances), the bootstrap holding
# the replicates evaluated, the bounds those of rounding (NULL without z),
# the variances without z the squared distance covariances of X and of Y
# (for the estimate; NULL with z).
replicates_native <- function(task, replicates, threads, stop_after) {
  if (isTRUE(task$fast)) return(fast_native(task, replicates, threads, stop_after))
  if (!is.null(task$blocks)) {
    return(test_native_replicates(task$x, task$y, task$z, task$kernel_scale, replicates, threads,
                                  task$x_is_distance, task$y_is_distance, task$exponent,
                                  if (is.null(stop_after)) 0L else stop_after, TRUE, task$weights,
                                  draw_block_permutations(task$blocks, replicates)))
  }
  if (!task$conditional) {
    perms <- draw_permutations(task$n, replicates)
    res <- independence_native(task$x, task$y, perms, threads, task$x_is_distance,
                               task$y_is_distance, task$exponent, stop_after)
    return(list(statistic = res$statistic, local = rep(res$statistic, task$n),
                bootstrap = res$bootstrap, variances = c(res$var_x, res$var_y)))
  }
  test_native_replicates(task$x, task$y, task$z, task$kernel_scale, replicates, threads,
                         task$x_is_distance, task$y_is_distance, task$exponent,
                         if (is.null(stop_after)) 0L else stop_after)
}

# The fast method (task$fast, with z): the statistic and the replicates with
# the kernel weights replaced by their low-rank factorisation (R/fast.R,
# src/core/low_rank.h). The bootstrap's indices are drawn from the exact
# kernel as the exact method draws them; for the test on regression
# residuals, the block permutations. With `stop_after`, as
# test_native_replicates(). list(statistic, local, bootstrap, rank,
# statistic_bound, local_bound).
fast_native <- function(task, replicates, threads, stop_after = NULL) {
  test_native_fast(task$x, task$y, task$z, task$kernel_scale, replicates, threads, task$x_is_distance,
                   task$y_is_distance, task$exponent, fast_tolerance, task$n, task$weights,
                   if (!is.null(task$blocks)) draw_block_permutations(task$blocks, replicates),
                   if (is.null(stop_after)) 0L else stop_after)
}
