#' Test of conditional independence
#'
#' Tests whether X and Y are independent given Z, with a kernel-weighted
#' conditional distance covariance as the statistic and a local bootstrap for
#' its null distribution.
#'
#' @inheritParams cdcor
#' @param bandwidth The bandwidth of the Gaussian kernel on `z`: `NULL` (the
#'   default) for the undersmoothed normal-reference rule in Details, a
#'   single positive number for every column of `z`, or one positive number
#'   per column.
#' @param replicates The number of bootstrap replicates, a whole number >= 0.
#'   With 0, only the statistic and the local values are computed and the
#'   p-value is `NA`.
#'
#' @details
#' \subsection{The statistic}{
#' At each observation a, the local value is the conditional distance
#' covariance of X and Y given \eqn{Z = z_a}{Z = z_a}: with the weights
#' \eqn{w_j}{w[j]} and the double-centred distances A and B of [cdcor()]
#' (whose Details also describe the kernel and the `exponent`),
#' \deqn{\mathrm{cdcov}_a = \sum_{j,k} w_j w_k A_{jk} B_{jk},}{cdcov_a = sum
#'   w[j] w[k] A[j,k] B[j,k],}
#' the numerator of the local conditional distance correlation. It is 0 in
#' the limit when X and Y are independent given Z (and exponent < 2). The
#' test statistic weights these by the kernel density estimate
#' \eqn{\hat f(z_a) = \sum_j K(z_a, z_j) / n}{f(z_a) = sum_j K(z_a, z_j) /
#' n} of Z:
#' \deqn{T = \frac{1}{n} \sum_{a=1}^n 12 \, \hat f(z_a)^4 \,
#'   \mathrm{cdcov}_a.}{T = (1/n) sum_a 12 f(z_a)^4 cdcov_a.}
#' Large values speak against conditional independence. Unlike the local
#' values, T depends on the scale of Z through \eqn{\hat f}{f}.
#' }
#'
#' \subsection{The local bootstrap}{
#' Each replicate keeps Y and Z and replaces, for every observation v, its X
#' by the X of an observation j drawn with probability
#' \eqn{K(z_v, z_j) / \sum_l K(z_v, z_l)}{K(z_v, z_j) / sum_l K(z_v, z_l)}:
#' X is drawn from its estimated distribution given \eqn{Z = z_v}{Z = z_v},
#' independently of Y, which mimics conditional independence while keeping
#' the dependence of X and of Y on Z. The statistic of each replicate is
#' computed as T is, and the p-value is
#' \deqn{p = \frac{1 + \#\{r : T^*_r \ge T\}}{1 + R}}{p = (1 + #{r : T*_r >=
#'   T}) / (1 + R)}
#' for R `replicates` \eqn{T^*_r}{T*_r}. It is never below 1 / (1 + R), so
#' R sets the smallest p-value that can be reported. The draws use R's
#' random number generator: call [set.seed()] first for a reproducible
#' p-value; the result is then the same for every number of `threads`.
#' }
#'
#' \subsection{Bandwidth}{
#' The test needs less smoothing than the estimate of [cdcor()]. By default
#' the bandwidth of column k of `z` is the normal-reference rule of [cdcor()]
#' times \eqn{n^{-1/(p+4)}}{n^(-1/(p+4))},
#' \deqn{h_k = \left(\frac{4}{p + 2}\right)^{1/(p+4)} n^{-2/(p+4)} s_k,}{h_k =
#'   (4 / (p + 2))^(1 / (p + 4)) * n^(-2 / (p + 4)) * s_k,}
#' with \eqn{s_k}{s_k} the standard deviation of column k (a constant column
#' is an error then). With the rule itself, the smoothing over z leaves a
#' dependence of X and Y within each kernel window whenever both depend
#' nonlinearly on Z; the local bootstrap does not reproduce it fully, and as
#' it shrinks more slowly than the spread of the statistic, the test rejects
#' true conditional independence too often, the more so the larger n (in
#' simulations with normal Z, x = sin(2z) + noise and y = z^2 + noise,
#' about half the time at the 5 percent level for n = 200; with the default
#' above, about 3.5 percent).
#'
#' A single bandwidth over the whole range of a column suits roughly
#' symmetric Z. For skewed or heavy-tailed Z, such as positive quantities
#' spread over several orders of magnitude, transform it first, for example
#' with [log()] or to normal scores `qnorm(rank(z) / (length(z) + 1))`: X
#' and Y are independent given Z exactly when they are independent given
#' any one-to-one transformation of Z, so the hypothesis tested stays the
#' same while the kernel fits the data better. Otherwise the test may reject
#' too often.
#' }
#'
#' \subsection{Units}{
#' The p-value does not depend on the units of `x`, `y` or `z`. The statistic
#' T, its bootstrap values and the local values are reported in the units of
#' the data: the local values scale with the distances of X and of Y, and T
#' also with the fourth power of the kernel density of Z (for one column of
#' z, with the fourth power of 1 / the units of z). Data far from unit scale
#' are handed to the computation divided by a power of two, and the kernel
#' constant replaced by a power of two, so that nothing overflows or vanishes
#' on the way, and the results are multiplied back (with `exponent = 1`, bit
#' for bit). Where T or the local values in the units of the data lie beyond
#' double precision (about 1e308 or 1e-308), the call fails with an error
#' that says which argument to rescale.
#' }
#'
#' \subsection{Cost}{
#' Each replicate costs about \eqn{4 n^3}{4 n^3} floating-point operations,
#' divided among the threads; for n in the thousands, start with a few
#' replicates to see how long one takes. Memory grows as \eqn{n^2}{n^2}:
#' about \eqn{48 n^2}{48 n^2} bytes for the statistic and, with a bootstrap,
#' at least \eqn{16 n^2}{16 n^2} more. A request that cannot fit in the
#' memory available fails at once with an error that says how much n needs.
#' Forked processes and time limits are handled as for [cdcor()].
#' }
#'
#' @return An object of class `c("cdcov_test", "htest")`, a list with
#'   \item{statistic}{the test statistic T, named `"T"`.}
#'   \item{parameter}{the number of replicates, named `"replicates"`.}
#'   \item{p.value}{the bootstrap p-value; `NA` when `replicates` is 0.}
#'   \item{method}{a description of the test.}
#'   \item{data.name}{a description of the data.}
#'   \item{replicates}{the number of bootstrap replicates.}
#'   \item{bootstrap}{the statistics of the replicates (length `replicates`).}
#'   \item{local}{the n local conditional distance covariances
#'     \eqn{\mathrm{cdcov}_a}{cdcov_a}, in the order of the observations.}
#'   \item{bandwidth}{the bandwidth used for each column of `z`.}
#'   \item{exponent}{the exponent of the distances.}
#'   \item{n}{the number of observations.}
#'   \item{z}{the conditioning values as a numeric matrix (for [plot()]).}
#'   \item{call}{the matched call.}
#'   It prints as any `htest`; see [plot()][cdcov_test-class] for its
#'   pictures.
#'
#' @references
#' Wang, X., Pan, W., Hu, W., Tian, Y. and Zhang, H. (2015). Conditional
#' distance correlation. *Journal of the American Statistical Association*,
#' 110(512), 1726-1734.
#'
#' @seealso [cdcor()] to measure conditional dependence;
#'   [the plot method][cdcov_test-class] for the result.
#'
#' @examples
#' # New York air quality, May to September 1973: are ozone and temperature
#' # independent once the wind speed is known? Days without an ozone reading
#' # are left out first.
#' aq <- airquality[!is.na(airquality$Ozone), ]
#' set.seed(1)
#' res <- cdcov_test(aq$Ozone, aq$Temp, aq$Wind)
#' res
#' plot(res)
#'
#' # X and Y both driven by Z and otherwise independent.
#' set.seed(2)
#' z <- runif(60)
#' x <- sin(2 * pi * z) + rnorm(60, sd = 0.3)
#' y <- z^2 + rnorm(60, sd = 0.3)
#' cdcov_test(x, y, z, replicates = 199)$p.value
#'
#' # The same p-value for every number of threads.
#' set.seed(3); p1 <- cdcov_test(x, y, z, replicates = 99, threads = 1)$p.value
#' set.seed(3); p2 <- cdcov_test(x, y, z, replicates = 99, threads = 2)$p.value
#' identical(p1, p2)
#'
#' # Only the statistic and the local values.
#' cdcov_test(x, y, z, replicates = 0)$statistic
#' @export
cdcov_test <- function(x, y, z, replicates = 299, bandwidth = NULL, exponent = 1,
                       threads = tavik_threads()) {
  call <- sys.call()
  name <- data_name(substitute(x), substitute(y), substitute(z))
  z_expr <- substitute(z)
  exponent <- check_exponent(exponent, call)
  replicates <- check_replicates(replicates, call)
  p <- prepare_samples(x, y, z, bandwidth, exponent, threads, call, purpose = "test")
  res <- with_memory_check(
    cdcov_test_native(p$xs$data, p$ys$data, p$kernel$z, p$kernel$scale, replicates, p$threads,
                      p$xs$is_distance, p$ys$is_distance, exponent),
    "cdcov_test", p$n, replicates, call)
  log2_units <- c(x = p$xs$log2_factor, y = p$ys$log2_factor, z = p$kernel$log2_statistic_factor)
  res <- test_results_in_units(res, log2_units[["x"]] + log2_units[["y"]], sum(log2_units),
                               blame_for_units(log2_units), call)
  boot <- if (replicates > 0L) res$boot else numeric(0)
  p_value <- if (replicates > 0L) {
    (1 + sum(boot >= res$stat)) / (1 + replicates)
  } else {
    NA_real_
  }
  structure(
    list(statistic = c(T = res$stat), parameter = c(replicates = replicates),
         p.value = p_value,
         method = "Conditional distance covariance test of conditional independence",
         data.name = name, replicates = replicates, bootstrap = boot, local = res$cdc,
         bandwidth = p$h, exponent = exponent, n = p$n, z = p$zs$data,
         z.name = z_label(p$zs$data, z_expr), call = match.call()),
    class = c("cdcov_test", "htest"))
}

#' Conditional independence test results
#'
#' [cdcov_test()] returns an object of class `c("cdcov_test", "htest")`; see
#' there for its components. It prints as any `htest` (statistic, number of
#' replicates, p-value). Its plot shows the bootstrap distribution of the
#' statistic, a histogram with the observed statistic as a vertical line, and
#' the local conditional distance covariances against z (when z has one
#' column) or against the observation number.
#'
#' @param x An object of class `"cdcov_test"`, from [cdcov_test()].
#' @param which The panels to draw: `"bootstrap"`, `"local"` or both (the
#'   default, side by side). A test run with `replicates = 0` has no
#'   bootstrap panel.
#' @param ... Graphical parameters and arguments of [graphics::hist()] and
#'   [graphics::plot.default()] (such as `main` or `col`), which replace the
#'   defaults in every panel drawn.
#'
#' @return `x`, invisibly.
#'
#' @name cdcov_test-class
#' @aliases cdcov_test-class
#' @examples
#' aq <- airquality[!is.na(airquality$Ozone), ]
#' set.seed(1)
#' res <- cdcov_test(aq$Ozone, aq$Temp, aq$Wind, replicates = 199)
#' plot(res)
#' plot(res, which = "bootstrap", col = "grey")
NULL

#' @rdname cdcov_test-class
#' @param digits The number of significant digits to print (at most 22 are
#'   used).
#' @export
print.cdcov_test <- function(x, digits = getOption("digits"), ...) {
  # R formats at most 22 significant digits; the htest method asks for more
  # than it is given.
  NextMethod(digits = min(digits, 22L))
}

#' @rdname cdcov_test-class
#' @export
plot.cdcov_test <- function(x, which = c("bootstrap", "local"), ...) {
  default_panels <- missing(which)
  which <- match.arg(which, several.ok = TRUE)
  if ("bootstrap" %in% which && x$replicates == 0L) {
    if (!default_panels) {
      stop("the test was run with 'replicates = 0': there is no bootstrap ",
           "distribution to plot; use which = \"local\"", call. = FALSE)
    }
    which <- setdiff(which, "bootstrap")
  }
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(old))
  }
  dots <- list(...)
  if ("bootstrap" %in% which) {
    stat <- unname(x$statistic)
    # Bins from the replicates alone, so that an observed value far out in
    # the tail does not squeeze them into a few bars; the axis reaches it.
    bins <- max(10L, 2L * grDevices::nclass.Sturges(x$bootstrap))
    args <- list(x = x$bootstrap, breaks = bins, xlim = grDevices::extendrange(c(x$bootstrap, stat)),
                 main = "Bootstrap distribution", xlab = "statistic T",
                 sub = sprintf("observed T = %s (red), p-value = %s",
                               format(stat, digits = 3),
                               format.pval(x$p.value, digits = 3)))
    args <- c(args[setdiff(names(args), names(dots))], dots)
    do.call(graphics::hist, args)
    graphics::abline(v = stat, col = "red", lwd = 2)
  }
  if ("local" %in% which) {
    # The histogram's own arguments mean nothing to a scatter plot.
    histogram_only <- c("breaks", "freq", "probability", "include.lowest", "right", "fuzz",
                        "density", "angle", "border", "labels", "nclass", "warn.unused")
    plot_local(x$local, x$z, x$z.name, NULL,
               list(ylab = "local conditional distance covariance", main = "Local values"),
               dots[setdiff(names(dots), histogram_only)])
  }
  invisible(x)
}
