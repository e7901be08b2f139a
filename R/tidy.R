#' Results as one-row data frames
#'
#' `tidy()` methods, in the convention of the \pkg{broom} package, for the
#' results of [cdcor()] and [cdcov_test()]: each result becomes a data frame
#' of one row, so that the results of many calls can be bound together with
#' [rbind()], whatever their kinds and their columns of z: a column that
#' some of the rows lack (the bandwidth of a column of z that another call
#' did not have, the p-value of a correlation) is `NA` in those rows. The
#' generic `tidy()` comes from the \pkg{generics} package (which \pkg{broom}
#' re-exports); tavik does not depend on it, and the
#' methods are registered when tavik is loaded if \pkg{generics} is
#' installed. Call them as `generics::tidy(res)`, or `tidy(res)` with
#' \pkg{generics} or \pkg{broom} attached.
#'
#' The data frame (no tibble) has the class `c("tavik_tidy", "data.frame")`,
#' whose only method is that [rbind()], and the columns
#' \describe{
#'   \item{`estimate`}{for a test, its effect size: for the test on
#'     regression residuals (the default), the squared distance correlation of
#'     the residuals; for the kernel test (`adjust = "none"`), the conditional
#'     distance correlation at the test's bandwidths; without z, the squared
#'     distance correlation. For [cdcor()], its statistic, the mean of the
#'     local values (without z, the squared distance correlation).}
#'   \item{`statistic`}{(test only) the test statistic T (without z, the
#'     squared distance covariance).}
#'   \item{`p.value`}{(test only) the p-value, `NA` with `replicates = 0`.}
#'   \item{`parameter`}{(test only) the number of replicates used.}
#'   \item{`n`}{the number of observations.}
#'   \item{`bandwidth`}{the kernel's bandwidth on the single column of z,
#'     `NA` without z; for the test on regression residuals, the bandwidths
#'     given for its regressions, `NA` where they were cross-validated. With
#'     several columns of z there is one column per column of z instead,
#'     `bandwidth.<name>` (or `bandwidth.1`, `bandwidth.2`, ... for columns
#'     without names); `Inf` for a column left out of the kernel.}
#'   \item{`method`}{what was computed, as printed.}
#'   \item{`alternative`}{(test only) `"greater"`: large values of the
#'     statistic speak against (conditional) independence.}
#' }
#' The other parts of a result (the local values, the replicates, the
#' effective observations) have one value per observation or replicate and
#' stay in the result itself.
#'
#' @name tidy.cdcor
#' @aliases tidy.cdcov_test
#' @seealso [cdcor()] and [cdcov_test()] for the results.
#' @examples
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   set.seed(1)
#'   z <- rnorm(100)
#'   x <- z + rnorm(100)
#'   y <- z^2 + rnorm(100)
#'   generics::tidy(cdcor(x, y, z))
#'   generics::tidy(cdcov_test(x, y, z, replicates = 99))
#'
#'   # Several tests in one data frame.
#'   tests <- lapply(c(0.5, 1, 2), function(h) cdcov_test(x, y, z, replicates = 99, bandwidth = h))
#'   do.call(rbind, lapply(tests, generics::tidy))
#'
#'   # Results of other kinds and shapes bind too.
#'   w <- rnorm(100)
#'   rbind(generics::tidy(cdcor(x, y, z)), generics::tidy(cdcor(x, y, cbind(z, w))),
#'         generics::tidy(cdcov_test(x, y, replicates = 99)))
#' }
NULL

tidy.cdcor <- function(x, ...) {
  conditional <- length(x$bandwidth) > 0L
  tidy_frame(data.frame(estimate = unname(x$statistic), n = x$n, tidy_bandwidth(x$bandwidth),
                        method = if (conditional) "Conditional distance correlation" else "Distance correlation",
                        stringsAsFactors = FALSE, check.names = FALSE))
}

# An S3 method of generics::tidy, registered in .onLoad (not in NAMESPACE).
tidy.cdcov_test <- function(x, ...) { # nolint: object_name_linter.
  # The test on regression residuals: the bandwidths given, one per column
  # of z, NA where they were cross-validated.
  h <- x$bandwidth
  if (!is.null(x$regression) && is.null(h)) h <- stats::setNames(rep(NA_real_, ncol(x$z)), colnames(x$z))
  tidy_frame(data.frame(estimate = if (is.null(x$estimate)) NA_real_ else unname(x$estimate),
                        statistic = unname(x$statistic), p.value = x$p.value,
                        parameter = unname(x$parameter), n = x$n, tidy_bandwidth(h),
                        method = x$method, alternative = "greater", stringsAsFactors = FALSE,
                        check.names = FALSE))
}

tidy_frame <- function(frame) {
  class(frame) <- c("tavik_tidy", "data.frame")
  frame
}

#' @export
rbind.tavik_tidy <- function(..., deparse.level = 1) {
  frames <- lapply(list(...), as.data.frame)
  columns <- unique(unlist(lapply(frames, names), use.names = FALSE))
  # The columns in the order of one result's: the values, the bandwidths in
  # the order they first appear, then the words.
  first <- intersect(c("estimate", "statistic", "p.value", "parameter", "n"), columns)
  last <- intersect(c("method", "alternative"), columns)
  columns <- c(first, setdiff(columns, c(first, last)), last)
  filled <- lapply(frames, function(frame) {
    for (column in setdiff(columns, names(frame))) frame[[column]] <- rep(NA, nrow(frame))
    frame[columns]
  })
  out <- do.call(rbind.data.frame, c(filled, list(stringsAsFactors = FALSE, make.row.names = FALSE)))
  tidy_frame(out)
}

#' @export
as.data.frame.tavik_tidy <- function(x, ...) {
  class(x) <- "data.frame"
  x
}

# The bandwidths as columns of a one-row data frame: `bandwidth` for none or
# one column of z, `bandwidth.<name>` for each of several.
tidy_bandwidth <- function(h) {
  if (length(h) <= 1L) return(data.frame(bandwidth = if (length(h)) unname(h) else NA_real_))
  names <- names(h)
  if (is.null(names) || !all(nzchar(names))) names <- seq_along(h)
  out <- as.data.frame(as.list(unname(h)))
  names(out) <- paste0("bandwidth.", names)
  out
}

# Registers `method` for the S3 generic "package::generic" in that package's
# namespace, now if it is loaded and otherwise whenever it is loaded later,
# so that a package in Suggests supplies the generic without being loaded
# (or needed) by tavik itself.
s3_register <- function(generic, class, method) {
  pieces <- strsplit(generic, "::", fixed = TRUE)[[1L]]
  package <- pieces[[1L]]
  register <- function(...) {
    registerS3method(pieces[[2L]], class, method, envir = asNamespace(package))
  }
  setHook(packageEvent(package, "onLoad"), register)
  if (isNamespaceLoaded(package)) register()
  invisible()
}
