#' @rdname cdcor
#' @order 1
#' @export
cdcor <- function(x, ...) UseMethod("cdcor")

#' Conditional distance correlation
#'
#' Measures how strongly X and Y depend on each other once Z is known. For
#' every observation a, the local conditional distance correlation is a
#' distance correlation of X and Y in which every observation is weighted by a
#' Gaussian kernel centred on z_a; the statistic is the mean of the local
#' values.
#'
#' @param x,y The two samples whose conditional dependence is measured, with
#'   one observation per element or row: a numeric vector (one variable), a
#'   numeric matrix or a data frame of numeric columns (one column per
#'   variable). Integer and logical values are taken as numbers. Either may
#'   also be a [`dist`][stats::dist] object of distances between the
#'   observations (for example from [stats::dist()] or [stats::as.dist()]);
#'   see Details. The units of the data do not matter (see Units).
#' @param z The conditioning sample, one observation per element or row: a
#'   numeric vector, matrix or data frame, as for `x`. Not a `dist` object:
#'   the kernel weights need the values of Z. `NULL` (the default) for no
#'   conditioning: the plain distance correlation of X and Y (see *Without
#'   z* in Details).
#' @param bandwidth The bandwidth of the Gaussian kernel on `z`: `NULL` (the
#'   default) or `"rule"` for the normal-reference rule in Details, `"cv"`
#'   for the bandwidths that [cdcov_test()] uses by default (cross-validated
#'   for the conditional distribution of X given Z, see there), a single
#'   positive number for every column of `z`, or one positive number per
#'   column: in the order of the columns, or named by them (`c(wind = 2,
#'   temp = 5)`), in which case every column is named once and no other name
#'   is allowed. `Inf` leaves a column out of the kernel.
#' @param exponent The power to which distances are raised, a number in
#'   (0, 2]. It applies to the Euclidean distances computed from data and to
#'   distances given as `dist` objects alike.
#' @param threads The number of threads, a whole number >= 1. The default,
#'   [tavik_threads()], is the number of physical cores this process may use,
#'   capped by `options(tavik.threads = )`, `OMP_THREAD_LIMIT` and
#'   `OMP_NUM_THREADS`, and 1 in a forked child process. The result is the
#'   same for every number of threads.
#' @param method `"auto"` (the default), `"exact"` or `"fast"`, with `z`:
#'   the fast method replaces the kernel weights by a low-rank
#'   factorisation, as [cdcov_test()]'s does (see *Fast method* in
#'   Details); `"auto"` uses it from n = 1000 on where it costs less than
#'   the exact computation, and the exact one otherwise. Ignored without
#'   `z`.
#'
#' @details
#' \subsection{The local values}{
#' Write \eqn{d^X_{jk} = |x_j - x_k|^e}{dX[j,k] = |x_j - x_k|^e} for the
#' Euclidean distance of observations j and k raised to the `exponent` e, and
#' similarly \eqn{d^Y_{jk}}{dY[j,k]}. At observation a, each observation j
#' has the weight \eqn{w_j = K(z_a, z_j) / \sum_l K(z_a, z_l)}{w[j] = K(z_a,
#' z_j) / sum_l K(z_a, z_l)}, where K is the Gaussian kernel with the
#' bandwidths h (below). With the weighted double centring
#' \deqn{A_{jk} = d^X_{jk} - \bar d^X_{j} - \bar d^X_{k} + \bar d^X, \quad
#'   \bar d^X_j = \sum_l w_l d^X_{jl}, \quad \bar d^X = \sum_j w_j \bar d^X_j,}{A[j,k]
#'   = dX[j,k] - dX[j,.] - dX[k,.] + dX[.,.]  (weighted means with weights w),}
#' and B likewise from \eqn{d^Y}{dY}, the local value is
#' \deqn{\frac{\sum_{j,k} w_j w_k A_{jk} B_{jk}}{\sqrt{\sum_{j,k} w_j w_k
#'   A_{jk}^2 \, \sum_{j,k} w_j w_k B_{jk}^2}},}{sum w[j] w[k] A[j,k] B[j,k] /
#'   sqrt(sum w[j] w[k] A[j,k]^2 * sum w[j] w[k] B[j,k]^2),}
#' the squared distance correlation of Szekely, Rizzo and Bakirov (2007) in
#' its V-statistic form, computed with the weights w. It lies between 0 and
#' 1, is 1 when `y` equals `x` and, with exponent < 2, tends to 0 under
#' conditional independence as n grows. Where X or Y shows no spread under the weights
#' (the denominator is 0), the local value is 0. When the bandwidth is so
#' large that all weights are equal, every local value is the ordinary
#' squared distance correlation of X and Y.
#' }
#'
#' \subsection{Reading the value: squared, between 0 and 1}{
#' Every value here is a squared distance correlation (dCor^2), as the
#' prints say: the local values, their mean (the statistic) and, without z,
#' the statistic itself. Users of the energy package: `energy::dcor(x, y)`
#' is the distance correlation itself, the square root of
#' `cdcor(x, y)$statistic` (for example 0.7509 where this package gives
#' 0.5639 = 0.7509^2). For normal data with a linear correlation rho, dCor^2
#' is about 0.01, 0.07, 0.20, 0.43 and 0.75 for rho = 0.1, 0.3, 0.5, 0.7
#' and 0.9 (simulated at n = 3000), below rho^2 except near 0 and 1, and it
#' also measures dependence that is not linear. With no dependence it is
#' not 0 but about 3/n (the V-statistic's upward bias: 0.014 at n = 200),
#' and a local value, which rests on the effective observations of its
#' neighbourhood, about 3 divided by their number: compare the statistic
#' with that floor, and test it with [cdcov_test()], before reading it as a
#' dependence. No interval is given: the bias depends on the unknown
#' dependence, and the local bootstrap resamples under conditional
#' independence, so its spread describes the null distribution, not the
#' estimate's sampling error.
#'
#' When every column of `z` has an infinite bandwidth (given, constant, or
#' set wide by a search because it does not help to predict x), every
#' observation weighs the same and the result is the unconditional one; the
#' print says that z was left out, and names any column left out with its
#' reason.
#' }
#'
#' \subsection{Bandwidth}{
#' The kernel is the product Gaussian kernel
#' \deqn{K(z_a, z_j) = \prod_{k=1}^p \frac{1}{h_k} \phi\left(\frac{z_{ak} -
#'   z_{jk}}{h_k}\right)}{K(z_a, z_j) = prod_k dnorm((z_ak - z_jk) / h_k) / h_k}
#' over the p columns of `z`, so that \eqn{\sum_j K(z_a, z_j) / n}{sum_j
#' K(z_a, z_j) / n} is the kernel density estimate of Z at \eqn{z_a}{z_a}. By
#' default the bandwidth of column k is the multivariate normal-reference
#' rule
#' \deqn{h_k = \left(\frac{4}{p + 2}\right)^{1/(p+4)} n^{-1/(p+4)} s_k,}{h_k =
#'   (4 / (p + 2))^(1 / (p + 4)) * n^(-1 / (p + 4)) * s_k,}
#' with \eqn{s_k}{s_k} the standard deviation ([stats::sd()]) of column k; a
#' constant column of `z` is an error then. ([cdcov_test()] uses a smaller
#' default, which a test needs.) The rule suits roughly normal Z; for skewed
#' or multimodal Z a smaller bandwidth, or a transformation of Z to a
#' roughly normal scale (which does not change what is measured: the
#' conditional distribution given Z is that given any one-to-one
#' transformation of Z), may be better, and it is worth looking at how the
#' result changes with `bandwidth`. The kernel's normalising constant
#' cancels in the correlation (it matters for the statistic of
#' [cdcov_test()]).
#' }
#'
#' \subsection{Discrete z}{
#' Binary, integer-valued and factor columns of z go through the same
#' Gaussian kernel on their numeric values: logical values as 0 and 1, a
#' factor in a formula as one indicator column per level (the default method
#' refuses factors). The bandwidth of such a column sets how far its groups
#' are pooled: well below the gap between values (below about 0.3 for
#' indicators) each group is conditioned on separately, well above it the
#' groups are pooled, and `Inf` leaves the column out. The default rule
#' takes the standard deviation of the codes, which is no statement about
#' groups: for discrete columns give `bandwidth` as a number, or use
#' `bandwidth = "cv"`, which chooses it from the data. A constant column is
#' an error under the rule. Integer codes impose an order and a spacing, so
#' in a formula `as.integer(g)` of an unordered factor with more than two
#' levels warns (class `tavik_unordered_factor_warning`); `| g` gives
#' indicators. See *Discrete z* in [cdcov_test()].
#' }
#'
#' \subsection{Distances given as `dist` objects}{
#' A `dist` object for `x` or `y` stands for the distances between its
#' observations, in place of the Euclidean distances between rows; any
#' metric of negative type (for example a Euclidean distance on transformed
#' data) keeps the properties above. The `exponent` is applied to the given
#' distances too: with `exponent = 0.5`, `cdcor(dist(x), y, z, exponent =
#' 0.5)` is `cdcor(x, y, z, exponent = 0.5)`. Given distances must be finite
#' and non-negative.
#' }
#'
#' \subsection{Without z}{
#' With `z = NULL` (or a formula without `|`), every observation has the
#' same weight \eqn{1/n}{1/n}, every local value is the same, and the
#' statistic is the squared distance correlation of Szekely, Rizzo and
#' Bakirov (2007) in its V-statistic form,
#' \deqn{\mathcal{R}^2_n = \frac{\mathcal{V}^2_n(X, Y)}{\sqrt{\mathcal{V}^2_n(X,
#'   X) \, \mathcal{V}^2_n(Y, Y)}}, \quad \mathcal{V}^2_n(X, Y) =
#'   \frac{1}{n^2} \sum_{j,k} A_{jk} B_{jk},}{R_n^2 = V_n^2(X, Y) /
#'   sqrt(V_n^2(X, X) V_n^2(Y, Y)),  V_n^2(X, Y) = (1/n^2) sum A[j,k] B[j,k],}
#' with A and B the ordinarily double-centred distances (0 when X or Y is
#' constant), computed in \eqn{O(n^2)}{O(n^2)} time and memory from those
#' matrices. With exponent < 2 it tends to 0 as n grows exactly when X
#' and Y are independent. `bandwidth` does not apply.
#' }
#'
#' \subsection{Formula interface}{
#' `cdcor(y ~ x | z, data = d)` is `cdcor(x, y, z)` with the columns taken
#' from `d`: the right side of `~` is X, the left side Y, and the variables
#' after `|` are Z (as for the blocks of a conditional test in the `coin`
#' package); `y ~ x` leaves Z out. Each side may hold several variables
#' joined with `+`, and transformations such as `log(x)`. Numeric and
#' logical variables give one column each (`TRUE` is 1). A factor (or a
#' character variable) gives one indicator column per level, as
#' [stats::model.matrix()] makes them with `contrasts = FALSE`, so that any
#' two different levels are the same distance apart; the intercept column
#' is left out; an `offset()` has no meaning here and is refused, and so is
#' a `|` anywhere but between X and Z. Observations with a missing value in
#' any variable of the formula are left out (by `na.action`), and `subset`
#' selects observations first, as in [stats::lm()]; the result's `na.action`
#' component then
#' lists the observations left out. (The default method refuses missing
#' values instead.) On the scale of the columns: the distances of X and Y
#' add up all their columns as they are, so a variable with a large spread
#' outweighs the others; [scale()] them first where that matters, for
#' example inside the formula, `y ~ scale(x1) + scale(x2)`.
#' }
#'
#' \subsection{Units}{
#' The correlation does not depend on the units of `x`, `y` or `z`. Data far
#' from unit scale (distances beyond about 1e19 or below 1e-19), whose
#' squares and products would otherwise overflow or vanish in double
#' precision, are divided by a power of two before the computation; with
#' `exponent = 1` that changes no bit of the result.
#' }
#'
#' \subsection{Cost}{
#' Time grows as \eqn{n^2}{n^2} per observation, so as \eqn{n^3}{n^3} in
#' all, divided among the threads; memory as \eqn{n^2}{n^2}: three n-by-n
#' matrices of doubles, \eqn{24 n^2}{24 n^2} bytes (about 100 MB for n =
#' 2000). A request that would leave less than a tenth of the memory
#' available (and at least 512 MiB) to R and the system fails at once with
#' an error that says how much n needs.
#' }
#'
#' \subsection{Fast method}{
#' With `method = "fast"`, the kernel weights are replaced by the same
#' pivoted Cholesky factorisation U U^T as in [cdcov_test()]'s fast method
#' (stopped once every weight is within 1e-8 of the largest), and each
#' local value is the ratio of the three local distance covariances computed
#' with it: about 18 n^2 r operations in all, for a rank r, against about
#' 10 n^3. With one column of z, r is some tens to a hundred and the local
#' values agree with the exact ones to about 1e-12 on ordinary data; with
#' more columns the rank grows quickly; above n/16 the fast method would
#' cost more than the exact one, which then runs, as the `fast` component
#' and the print say.
#'
#' Each local value is kept only where its distance from the exact kernel's
#' value is bounded by 0.001: from the weight errors the factorisation
#' leaves in that observation's row, relative to its own weights, and from
#' the rounding of the products through U, a worst-case bound (which is
#' why it is far above the errors met). Where the bound is larger (an
#' observation isolated in z, whose neighbours' true weights lie below the
#' factorisation's error: there a fast value could be anything), the local
#' value is computed with the exact kernel, bit for bit the exact method's.
#' So every local value, and the statistic, lies within 0.001 of the exact
#' method's, and in \[0, 1\]; the `fast` component says how many were
#' computed exactly (`exact`) and the bound (`max_error`). Normal z has
#' few or none; heavy-tailed z more (about 1 in 30 with t-distributed z of
#' 2 degrees of freedom), each costing about 10 n^2 operations.
#' The result's `fast` component gives the rank. The default, `method =
#' "auto"`, tries the fast method from n = 1000 observations on (at the
#' cross-validated bandwidth of one column it is about 2 times faster there,
#' 3.7 times at n = 2000) and runs the exact one where the rank would exceed
#' n/16; its print says when the fast method ran. `method = "exact"` gives
#' the exact correlation, bit for bit what the default gave before.
#' }
#'
#' \subsection{Threads, forked processes and time limits}{
#' A forked process (by [parallel::mclapply()], [parallel::mcparallel()] or
#' `future`'s multicore plan) computes on one thread, because the OpenMP
#' runtime's threads, started before the fork by tavik or by another
#' package, do not survive it; the results are the same. A long call answers an interrupt (Ctrl-C) within a
#' fraction of a second, and a time limit set with [setTimeLimit()] ends it
#' with R's own error, which [try()] and [tryCatch()] catch as usual.
#' }
#'
#' @return An object of class `"cdcor"`, a list with
#'   \item{statistic}{the conditional distance correlation: the mean of the
#'     local values.}
#'   \item{local}{the n local conditional distance correlations, one per
#'     observation, in the order of the observations (formula method with
#'     `na.action = na.exclude`: padded with `NA` for the observations left
#'     out, as [residuals()] are after [stats::lm()]; `z` then too).}
#'   \item{bandwidth}{the bandwidth used for each column of `z`.}
#'   \item{exponent}{the exponent of the distances.}
#'   \item{n}{the number of observations.}
#'   \item{effective_observations}{for each observation, the effective
#'     number of observations of its kernel neighbourhood, Kish's
#'     \eqn{(\sum_j K_{aj})^2 / \sum_j K_{aj}^2}{(sum_j K[a,j])^2 / sum_j
#'     K[a,j]^2}, as in [cdcov_test()] (`NULL` without z). Local values
#'     resting on fewer than 5 are counted by the print and marked in the
#'     plot.}
#'   \item{fast}{where the fast method was tried (with z, `method = "fast"`,
#'     or the default from n = 1000 on), the `rank` of the kernel's
#'     factorisation, the `tolerance` on its weights, `used` and `chosen`
#'     (`"fast"` or `"auto"`), and where it ran, `max_error`, the bound of
#'     every local value's distance from the exact one, and `exact`, the
#'     number of observations computed exactly because that bound could not
#'     be met; where `method = "fast"` and the rank needed
#'     exceeds `max_rank` (see *Fast method*), `used` is `FALSE`, `rank` is
#'     `NA` and the result is the exact one. `NULL` otherwise, also where the
#'     default found that the fast method would not pay.}
#'   \item{bandwidth_choice}{with z, how the bandwidths were chosen, in
#'     words.}
#'   \item{z}{the conditioning values as a numeric matrix (for [plot()]).}
#'   \item{data.name}{a description of the data, such as "y and x given z".}
#'   \item{samples}{without z, and unless x or y is a `dist` object, the
#'     data as matrices `x` and `y` with the axis names `x_name` and
#'     `y_name`, for [plot()]; `NULL` otherwise.}
#'   \item{call}{the matched call.}
#'   \item{na.action}{(formula method only, when observations were left
#'     out) the observations left out, as [stats::na.omit()] records them.}
#'   It has [print()][cdcor-class] and [plot()][cdcor-class] methods.
#'
#' @references
#' Szekely, G. J., Rizzo, M. L. and Bakirov, N. K. (2007). Measuring and
#' testing dependence by correlation of distances. *The Annals of
#' Statistics*, 35(6), 2769-2794.
#'
#' Wang, X., Pan, W., Hu, W., Tian, Y. and Zhang, H. (2015). Conditional
#' distance correlation. *Journal of the American Statistical Association*,
#' 110(512), 1726-1734.
#'
#' @seealso [cdcov_test()] to test conditional independence;
#'   [print and plot methods][cdcor-class] for the result.
#'
#' @examples
#' # New York air quality, May to September 1973: how strongly does ozone
#' # depend on temperature once the wind speed is known? Days without an
#' # ozone reading are left out first.
#' aq <- airquality[!is.na(airquality$Ozone), ]
#' r <- cdcor(aq$Ozone, aq$Temp, aq$Wind)
#' r
#' plot(r)
#'
#' # X and Y both driven by Z, and otherwise independent: small values.
#' set.seed(1)
#' z <- rnorm(100)
#' x <- z + rnorm(100, sd = 0.3)
#' y <- z^2 + rnorm(100, sd = 0.3)
#' cdcor(x, y, z)
#'
#' # Data frames and a distance object: the same as with the plain data.
#' cdcor(dist(trees["Volume"]), trees["Height"], trees["Girth"], exponent = 0.5)$statistic
#' cdcor(trees$Volume, trees$Height, trees$Girth, exponent = 0.5)$statistic
#'
#' # A fixed bandwidth, one value per column of z.
#' cdcor(mtcars$mpg, mtcars$hp, mtcars[c("wt", "disp")], bandwidth = c(0.5, 60))
#'
#' # The formula interface: Y ~ X | Z, incomplete days left out.
#' cdcor(Ozone ~ Temp | Wind, data = airquality)
#' # Several variables, a factor (one indicator column per month), a subset.
#' cdcor(Ozone + Solar.R ~ Temp | Wind + factor(Month), data = airquality,
#'       subset = Month != 5)
#'
#' # Without z: the squared distance correlation of ozone and temperature.
#' cdcor(Ozone ~ Temp, data = airquality)
#' @name cdcor
#' @order 3
#' @export
cdcor.default <- function(x, y, z = NULL, bandwidth = NULL, exponent = 1,
                          threads = tavik_threads(), method = c("auto", "exact", "fast"), ...) {
  call <- method_call("cdcor", ...)
  name <- data_name(substitute(x), substitute(y), if (!is.null(z)) substitute(z))
  z_expr <- substitute(z)
  exponent <- check_exponent(exponent, call)
  method <- check_method(method, call)
  prepared <- prepare_samples(x, y, z, bandwidth, exponent, threads, call, purpose = "correlation")
  plan <- if (ncol(prepared$zs$data) > 0L) {
    fast_plan(prepared$kernel$z, prepared$kernel$scale, prepared$n, prepared$threads, "correlation", method, call)
  }
  res <- with_memory_check(correlation_of(prepared, exponent, isTRUE(plan$use)), "cdcor", prepared$n, 0L, call,
                           prepared$threads, conditional = ncol(prepared$zs$data) > 0L)
  # The same count as the test's, for the print and the plot to flag local
  # values that rest on few observations (not computed without z, where
  # every neighbourhood is all n observations).
  effective <- if (ncol(prepared$zs$data) > 0L) {
    as.vector(effective_observations(prepared$zs$data, prepared$h, prepared$threads))
  }
  # Without z the plot shows the data (not distances given as such).
  samples <- if (ncol(prepared$zs$data) == 0L && !prepared$xs$is_distance && !prepared$ys$is_distance) {
    list(x = prepared$xs$data, y = prepared$ys$data, x_name = axis_name(substitute(x), prepared$xs$data),
         y_name = axis_name(substitute(y), prepared$ys$data))
  }
  structure(
    list(statistic = res$statistic, local = res$local, bandwidth = prepared$h, exponent = exponent,
         samples = samples,
         n = prepared$n, effective_observations = effective, fast = fast_of(plan, res),
         bandwidth_choice = if (ncol(prepared$zs$data) > 0L) bandwidth_choice(bandwidth, "correlation"),
         z = prepared$zs$data, z.name = z_label(prepared$zs$data, z_expr), data.name = name,
         call = rename_call(match.call(), "cdcor")),
    class = "cdcor")
}

# The name of a sample on a plot's axis: its one column's name, else the
# expression that gave it.
axis_name <- function(expr, data) {
  name <- colnames(data)
  if (ncol(data) == 1L && !is.null(name) && nzchar(name[1L])) name[1L] else deparse1(expr)
}

# The correlation of samples from prepare_samples(), list(statistic, local)
# (and the rank with `fast`): in O(n^2) without z, otherwise natively with
# the kernel on z, or with its low-rank factorisation for the fast method.
correlation_of <- function(prepared, exponent, fast = FALSE) {
  if (ncol(prepared$zs$data) == 0L) return(unconditional_correlation(prepared, exponent))
  res <- if (fast) {
    correlation_native_fast(prepared$xs$data, prepared$ys$data, prepared$kernel$z, prepared$kernel$scale,
                            prepared$threads, prepared$xs$is_distance, prepared$ys$is_distance, exponent,
                            fast_tolerance, prepared$n, fast_correlation_error)
  } else {
    correlation_native(prepared$xs$data, prepared$ys$data, prepared$kernel$z, prepared$kernel$scale,
                       prepared$threads, prepared$xs$is_distance, prepared$ys$is_distance, exponent)
  }
  # A local dCor^2 lies in [0, 1]; rounding can leave one a unit in the last
  # place beyond (1 + 2^-52 where an isolated observation's neighbours
  # weigh almost nothing), which is reported as the bound.
  res$local <- pmin(pmax(res$local, 0), 1)
  res
}

#' Conditional distance correlation results
#'
#' [cdcor()] returns an object of class `"cdcor"`; see there for its
#' components. Printing shows n (and how many observations the formula's
#' `na.action` left out), the statistic, a summary of the local values and
#' how many of them rest on fewer than 5 effective observations of their
#' kernel neighbourhood. Plotting shows the local values against z with the
#' statistic as a dashed line: against z itself (one column the kernel
#' uses), against the groups by name (the indicator columns of a factor, as
#' the formula makes them, each group labelled with its size), or against
#' the first principal component of the scaled columns the kernel uses, its
#' loadings in the axis label; columns left out of the kernel are named
#' below the panel. Local values on fewer than 5 effective observations are
#' open orange points. Without z, every local value is the statistic, and
#' the plot shows the data: y against x (the first principal component of a
#' sample with several columns), with dCor^2 and n in the title; for
#' distances given as `dist` objects, which have no coordinates, it states
#' the statistic and n.
#'
#' @param x An object of class `"cdcor"`, from [cdcor()].
#' @param digits The number of significant digits to print.
#' @param ... For `print`, unused; for `plot`, graphical parameters and
#'   arguments of [graphics::plot.default()] (such as `main`, `col`, `pch`),
#'   which replace the defaults.
#'
#' @return `x`, invisibly.
#'
#' @name cdcor-class
#' @aliases cdcor-class
#' @examples
#' aq <- airquality[!is.na(airquality$Ozone), ]
#' r <- cdcor(aq$Ozone, aq$Temp, aq$Wind)
#' print(r, digits = 3)
#' plot(r, main = "Ozone and temperature given wind", pch = 19)
#'
#' # z with two columns: the local values against the first principal
#' # component of z.
#' plot(cdcor(mtcars$mpg, mtcars$hp, mtcars[c("wt", "disp")]))
NULL

#' @rdname cdcor-class
#' @export
print.cdcor <- function(x, digits = getOption("digits"), ...) {
  # Without z (no columns), or with every column left out of the kernel,
  # every local value is the same: the distance correlation itself.
  conditional <- ncol(x$z) > 0L && !z_left_out(x$bandwidth)
  # R formats at most 22 significant digits.
  digits <- min(digits, 22L)
  cat("\n")
  cat(strwrap(if (conditional) "Conditional distance correlation" else "Distance correlation",
              prefix = "\t"), sep = "\n")
  cat("\n")
  cat("data:  ", x$data.name, "\n", sep = "")
  cat(format_observations(x), "\n", sep = "")
  cat("statistic = ", format(x$statistic, digits = max(3L, digits - 2L)), sep = "")
  if (!conditional) {
    cat(" (squared distance correlation, dCor^2)\n")
  } else {
    cat(" (squared: the mean of the local dCor^2)\nlocal values:\n")
    print(summary(x$local, digits = max(3L, digits - 3L)), digits = max(3L, digits - 3L))
  }
  if (ncol(x$z) > 0L) {
    cat_wrapped(format_bandwidth(x$bandwidth, digits, x$z, x$z.name, x$bandwidth_choice))
  }
  few <- if (conditional) format_few_effective(x$effective_observations)
  if (!is.null(few)) cat(few, "\n", sep = "")
  if (!is.null(x$fast)) cat_wrapped(format_fast(x$fast, "correlation"))
  cat_wrapped(format_effect_size_reference(x$n))
  cat("\n")
  invisible(x)
}




#' @rdname cdcor-class
#' @export
plot.cdcor <- function(x, ...) {
  if (ncol(x$z) == 0L) {
    plot_samples(x, list(...))
    return(invisible(x))
  }
  plot_local(x$local, x$z, x$z.name, x$statistic,
             list(ylab = "local dCor^2", main = "Conditional distance correlation (squared)"), list(...),
             effective = x$effective_observations, bandwidth = x$bandwidth)
  invisible(x)
}

# Without z every local value is the statistic: the panel shows the data, y
# against x (the first principal component of a sample with several
# columns), with the statistic in the title. Distances given as `dist`
# objects have no coordinates to draw: the panel then states the statistic.
plot_samples <- function(x, dots) {
  title <- sprintf("dCor^2 = %s, n = %d", format(x$statistic, digits = 3), x$n)
  if (is.null(x$samples)) {
    main <- if (is.null(dots$main)) "Distance correlation" else dots$main
    graphics::plot.new()
    graphics::title(main = main)
    graphics::text(0.5, 0.6, paste("squared distance correlation =", format(x$statistic, digits = 3)), cex = 1.4)
    graphics::text(0.5, 0.45, format_observations(x))
    graphics::text(0.5, 0.3, "distances given as dist objects: no coordinates to draw", cex = 0.9)
    return(invisible())
  }
  axis_of <- function(m, name) {
    if (ncol(m) == 1L) return(list(values = m[, 1L], label = name))
    list(values = first_component(m), label = paste("first principal component of", name))
  }
  horizontal <- axis_of(x$samples$x, x$samples$x_name)
  vertical <- axis_of(x$samples$y, x$samples$y_name)
  args <- list(x = horizontal$values, y = vertical$values, xlab = horizontal$label, ylab = vertical$label,
               main = title, pch = 19, col = grDevices::adjustcolor("grey20", 0.6))
  args <- c(args[setdiff(names(args), names(dots))], dots)
  do.call(graphics::plot, args)
}


# Local values against z, on an axis that includes 0, with a dashed line at
# `reference` unless it is NULL. The axis: the one column the kernel uses;
# the groups by name where those columns are the indicators of a factor
# (one point per group, labelled with its size); otherwise the first
# principal component of the columns the kernel uses (scaled), its
# loadings in the label. Columns with an infinite bandwidth are left out,
# and said so. Local values that rest on few effective observations are
# drawn as open points in another colour, with a legend. The user's
# arguments in `dots` replace the defaults.
plot_local <- function(local, z, z_name, reference, defaults, dots, effective = NULL, bandwidth = NULL) {
  used <- if (is.null(bandwidth)) rep(TRUE, ncol(z)) else is.finite(bandwidth)
  columns <- z_column_names(z, z_name)
  left_out <- if (!all(used)) paste("left out (bandwidth Inf):", paste(columns[!used], collapse = ", "))
  if (!any(used)) used <- rep(TRUE, ncol(z))
  kept <- z[, used, drop = FALSE]
  groups <- indicator_groups(kept, columns[used], z_name)
  axis_labels <- NULL
  if (!is.null(groups)) {
    args <- list(x = as.integer(groups), y = local, xlab = if (ncol(z) == sum(used)) z_name else "groups of z",
                 xaxt = "n", xlim = c(0.5, nlevels(groups) + 0.5))
    axis_labels <- sprintf("%s (%d)", levels(groups), tabulate(groups, nlevels(groups)))
  } else if (ncol(kept) == 1L) {
    args <- list(x = kept[, 1L], y = local, xlab = columns[used])
  } else {
    component <- first_component(kept, columns[used])
    args <- list(x = component, y = local, xlab = attr(component, "label"))
  }
  few <- few_effective(effective, length(local))
  flag_colour <- "darkorange2"
  ylim <- range(0, local, na.rm = TRUE)
  # Room above the points for the legend.
  if (any(few)) ylim[2L] <- ylim[2L] + 0.2 * diff(ylim)
  # The columns left out join the panel's own subtitle.
  defaults$sub <- if (length(c(defaults$sub, left_out))) paste(c(defaults$sub, left_out), collapse = "; ")
  args <- c(args, list(ylim = ylim, pch = ifelse(few, 1, 19),
                       col = ifelse(few, flag_colour, "grey20")), defaults)
  args <- c(args[setdiff(names(args), names(dots))], dots)
  do.call(graphics::plot, args)
  if (!is.null(axis_labels)) graphics::axis(1L, at = seq_along(axis_labels), labels = axis_labels)
  if (!is.null(reference)) graphics::abline(h = reference, lty = 2)
  if (any(few)) {
    graphics::legend("topright", bty = "n", cex = 0.8, pch = c(19, 1),
                     col = c("grey20", flag_colour),
                     legend = c("local value", sprintf("fewer than %d effective observations (%d)",
                                                       few_effective_observations, sum(few))))
  }
}

# The groups of the observations where the columns are the 0/1 indicators of
# a factor (each row at most one 1; a row of zeros is the reference level):
# a factor named by the columns, the factor's name removed from them (the
# common prefix that is `z_name` or ends in ")", as in "factor(Month)5").
# NULL otherwise.
indicator_groups <- function(z, columns, z_name = "") {
  values <- z[stats::complete.cases(z), , drop = FALSE]
  if (!length(values) || !all(values == 0 | values == 1) || any(rowSums(values) > 1)) return(NULL)
  prefix <- common_prefix(columns)
  while (nzchar(prefix) && prefix != z_name && !endsWith(prefix, ")")) {
    prefix <- substr(prefix, 1L, nchar(prefix) - 1L)
  }
  names <- substring(columns, nchar(prefix) + 1L)
  if (any(!nzchar(names))) names <- columns
  reference <- rowSums(z) == 0
  code <- ifelse(reference, 0L, max.col(z, ties.method = "first"))
  labels <- c(if (any(reference, na.rm = TRUE)) "other", names)
  levels <- c(if (any(reference, na.rm = TRUE)) 0L, seq_along(names))
  present <- levels %in% code
  if (sum(present) < 2L) return(NULL)
  factor(code, levels = levels[present], labels = labels[present])
}

common_prefix <- function(x) {
  if (length(x) < 2L) return("")
  chars <- strsplit(x, "")
  k <- 0L
  while (k < min(lengths(chars)) && length(unique(vapply(chars, `[`, "", k + 1L))) == 1L) k <- k + 1L
  substr(x[1L], 1L, k)
}

# The first principal component of z, its columns scaled to unit variance
# (constant columns left out), NA for incomplete rows (na.exclude padding),
# with the attribute "label" naming the axis by its loadings.
first_component <- function(z, columns = colnames(z)) {
  if (is.null(columns)) columns <- paste0("z", seq_len(ncol(z)))
  ok <- stats::complete.cases(z)
  varying <- apply(z[ok, , drop = FALSE], 2L, stats::sd) > 0
  used <- z[ok, varying, drop = FALSE]
  out <- rep(NA_real_, nrow(z))
  label <- "PC1 of z (every column constant)"
  if (ncol(used) > 0L) {
    pc <- stats::prcomp(used, scale. = TRUE)
    out[ok] <- pc$x[, 1L]
    loadings <- pc$rotation[, 1L]
    # The sign that makes the largest loading positive.
    if (loadings[which.max(abs(loadings))] < 0) {
      loadings <- -loadings
      out <- -out
    }
    terms <- sprintf("%.2f %s", loadings, columns[varying])
    label <- paste0("PC1 of z (scaled): ", gsub("+ -", "- ", paste(terms, collapse = " + "),
                                                                    fixed = TRUE))
  }
  structure(out, label = label)
}
