#' Conditional independence test for causal discovery with pcalg
#'
#' A test of conditional independence in the form that the causal-discovery
#' functions of the \pkg{pcalg} package call through their `indepTest`
#' argument (such as [pcalg::pc()], [pcalg::fci()] and [pcalg::skeleton()]):
#' it returns the p-value of [cdcov_test()] for columns `x` and `y` of the
#' data given the columns `S`, and of the distance covariance test of
#' independence when `S` is empty. Unlike `pcalg::gaussCItest`, which tests
#' partial correlations, it also detects nonlinear dependence.
#'
#' @param x,y The column numbers of the two variables tested, in
#'   `suffStat$data`.
#' @param S The column numbers of the conditioning variables; empty
#'   (`integer(0)`) for a test of independence.
#' @param suffStat A list holding the data and the settings of the test:
#'   \describe{
#'     \item{`data`}{(required) a numeric matrix or a data frame of numeric
#'       columns, one row per observation, one column per variable (the
#'       variables of the graph, in the order of pcalg's `labels`), with no
#'       missing values.}
#'     \item{`replicates`}{the number of bootstrap replicates, 199 by
#'       default.}
#'     \item{`stop_after`}{early stopping (see [cdcov_test()]): the bootstrap
#'       stops once this many replicates have reached the observed
#'       statistic, 10 by default; `NULL` for every replicate.}
#'     \item{`batch_size`}{the batches of the bootstrap, `NULL` by default
#'       (see [cdcov_test()]).}
#'     \item{`bandwidth`}{`NULL` (the default) for the default bandwidths of
#'       [cdcov_test()], cross-validated for each conditioning variable and
#'       chosen once for each `x` and `S` as long as the data stay the same;
#'       `"rule"` for the normal-reference rule; a single number for every
#'       conditioning variable, or one number per column of `data`, in the
#'       order of the columns or named by them (the numbers of the columns in
#'       `S` are used).}
#'     \item{`exponent`}{the exponent of the distances, 1 by default.}
#'     \item{`threads`}{the number of threads, [tavik_threads()] by
#'       default.}
#'   }
#'
#' @details
#' Every call runs [cdcov_test()] with `x` as X (resampled by the
#' bootstrap), `y` as Y and the columns `S` as Z, and returns its p-value;
#' with `S` empty, the test of independence. The draws use R's random
#' number generator: call [set.seed()] before `pc()` for a reproducible
#' graph (for any number of threads).
#'
#' A PC run calls the test many times, and most calls concern pairs that turn
#' out independent, with large p-values; with early stopping (`stop_after =
#' 10`) such a test ends after about 10 / p replicates, inside one native
#' call, while a small p-value still uses all replicates at the cost of the
#' full test. The smallest p-value possible is 1 / (1 + `replicates`). With
#' `S` empty (the first level of a PC run) the test is the permutation test
#' of independence, about \eqn{n^2}{n^2} operations per replicate; with `S`
#' each replicate of the local bootstrap costs about \eqn{n^3}{n^3}
#' operations, so a few hundred observations are quick, a few thousand slow.
#'
#' Choosing `replicates` for `alpha`: a p-value below `alpha` needs fewer
#' than `alpha` * (1 + `replicates`) replicates to reach the statistic. With
#' the default 199 and `alpha = 0.05`, that is at most 9, enough for a
#' stable decision; with `alpha = 0.01` it is at most 1, so the decision on
#' an edge rests on one or two replicates and changes with the seed for
#' p-values near `alpha`. For a small `alpha`, take `replicates` of at least
#' about 20 / `alpha` (1999 for `alpha = 0.01`); early stopping keeps the
#' cost of the many clearly independent pairs low, and only edges near or
#' below `alpha` use all replicates.
#'
#' An error names the call made, `pc()` (or `fci()`, `skeleton()`) when
#' the test runs inside one, the variables tested by their column names, and
#' the element of `suffStat` to set.
#'
#' The conditioning variables are smoothed with a Gaussian kernel whose
#' bandwidth is chosen for each of them (see *Bandwidth* in [cdcov_test()]):
#' a variable of `S` that tells nothing about `x` drops out, so the test
#' stays valid as the conditioning sets of a PC run grow. With many
#' variables in `S` that all act on `x` and few observations, the kernel
#' neighbourhoods become too small for the bootstrap and the test warns.
#' Transform skewed variables first (for example with [log()]).
#'
#' @return The p-value, a single number in (0, 1].
#'
#' @seealso [cdcov_test()] for the test itself; the *Measuring and testing
#'   conditional dependence* vignette for an example.
#'
#' @examples
#' # A chain x1 -> x2 -> x3 with nonlinear links.
#' set.seed(1)
#' x1 <- rnorm(150)
#' x2 <- x1^2 + rnorm(150, sd = 0.5)
#' x3 <- cos(x2) + rnorm(150, sd = 0.3)
#' d <- data.frame(x1, x2, x3)
#' cdcov_citest(1, 2, integer(0), list(data = d, replicates = 99))  # x1, x2
#' cdcov_citest(1, 3, 2, list(data = d, replicates = 99))  # x1, x3 given x2
#'
#' \donttest{
#' # Causal discovery with the PC algorithm.
#' if (requireNamespace("pcalg", quietly = TRUE)) {
#'   set.seed(2)
#'   fit <- pcalg::pc(suffStat = list(data = d), indepTest = cdcov_citest,
#'                    alpha = 0.05, labels = names(d))
#'   fit
#' }
#' }
#' @export
cdcov_citest <- function(x, y, S, suffStat) {
  # Errors name the call the user made: pcalg's pc(), fci() or skeleton()
  # when the test runs inside one, or this function's own call.
  call <- citest_user_call(sys.call())
  settings <- citest_settings(suffStat, call)
  data <- settings$data
  p <- ncol(data)
  S <- citest_columns(x, y, S, p, call)
  z <- if (length(S) > 0L) data[, S, drop = FALSE] else NULL
  bandwidth <- settings$bandwidth
  if (length(bandwidth) > 1L) bandwidth <- if (length(S) > 0L) bandwidth[S] else NULL
  translated <- function(expr) {
    tryCatch(expr,
             tavik_error = function(e) citest_error(e, x, y, S, colnames(data), p, call),
             tavik_input_error = function(e) citest_error(e, x, y, S, colnames(data), p, call))
  }
  if (!is.null(z) && settings$adjust == "regression") {
    # The regressions of x and of y on S are made once for as long as the
    # data are the same, and the test run on them.
    adjusted <- translated(list(x = remembered_regression(data, x, "x", S, bandwidth, settings, call),
                                y = remembered_regression(data, y, "y", S, bandwidth, settings, call)))
    res <- translated(regression_test(data[, x], data[, y], z, settings$replicates, bandwidth, settings$exponent,
                                      settings$threads, settings$batch_size, settings$stop_after,
                                      threads_given = TRUE, progress = FALSE, call = call, adjusted = adjusted,
                                      method = "auto"))
    return(res$p_value)
  }
  if (is.null(z)) {
    bandwidth <- NULL
  } else if (is.null(bandwidth)) {
    bandwidth <- translated(remembered_bandwidth(data, x, S, settings, call))
  }
  res <- translated(
    # Only the p-value is used: the test skips its effect size.
    without_estimate(
      cdcov_test(data[, x], data[, y], z, replicates = settings$replicates,
                 bandwidth = bandwidth, exponent = settings$exponent,
                 threads = settings$threads, batch_size = settings$batch_size,
                 stop_after = settings$stop_after, progress = FALSE, adjust = settings$adjust)))
  res$p.value
}

# The column numbers x, y and S of a test of data with p columns, checked;
# S as integers.
citest_columns <- function(x, y, S, p, call) {
  for (arg in c("x", "y")) {
    v <- if (arg == "x") x else y
    if (!is_whole_number(v) || v < 1 || v > p) {
      stop_input(sprintf("'%s' must be a single column number of suffStat$data (1 to %d)", arg, p), call)
    }
  }
  if (length(S) > 0L && (!is.numeric(S) || anyNA(S) || any(S < 1 | S > p | S != round(S)))) {
    stop_input(sprintf("'S' must hold column numbers of suffStat$data (1 to %d)", p), call)
  }
  as.integer(S)
}

# The call to name in errors: the outermost call of a pcalg function on the
# stack (the pc(), fci() or skeleton() the user called, which calls the test
# through its `indepTest` argument), otherwise `own`, cdcov_citest()'s own.
citest_user_call <- function(own) {
  if (!isNamespaceLoaded("pcalg")) return(own)
  pcalg <- asNamespace("pcalg")
  for (frame in seq_len(sys.nframe() - 1L)) {
    if (identical(environment(sys.function(frame)), pcalg)) return(sys.call(frame))
  }
  own
}

# An error of cdcov_test() on columns x and y given columns S, in the terms
# of the user: the variables by their column names (or numbers) instead of
# the test's arguments 'x', 'y' and 'z', the elements of suffStat instead of
# the test's settings, and the user's call. The condition keeps its classes.
# `p` is the number of columns of the data.
citest_error <- function(e, x, y, S, columns, p, call) {
  name <- function(k) {
    if (!is.null(columns) && nzchar(columns[k])) paste0("'", columns[k], "'") else paste("column", k)
  }
  listed <- function(v) {
    if (length(v) > 1L) paste(paste(v[-length(v)], collapse = ", "), "and", v[length(v)]) else v
  }
  names_of <- function(ks) listed(vapply(ks, name, character(1)))
  message <- conditionMessage(e)
  # The bandwidths are given per column of the data.
  message <- sub("one number per column of 'z' \\([0-9]+\\)",
                 sprintf("one number per column of suffStat$data (%d)", p), message)
  # "column k ('name') of 'z'" (or "column k of 'z'") is the k-th variable in S.
  repeat {
    found <- regmatches(message, regexec("column ([0-9]+)( \\('[^']*'\\))? of 'z'", message))[[1L]]
    if (length(found) == 0L) break
    message <- sub(found[1L], name(S[as.integer(found[2L])]), message, fixed = TRUE)
  }
  words <- c("'x'" = name(x), "'y'" = name(y),
             "'z'" = if (length(S) > 1L) paste0("the conditioning variables ", names_of(S)) else name(S[1L]),
             "drop the column" = "leave it out of suffStat$data",
             "cdcov_test() needs" = "the test needs",
             "use fewer replicates" = "use fewer replicates (suffStat$replicates)")
  for (setting in c("bandwidth", "replicates", "batch_size", "stop_after", "exponent", "threads")) {
    words[paste0("'", setting, "'")] <- paste0("suffStat$", setting)
  }
  if (length(S) == 0L) words <- words[names(words) != "'z'"]
  for (word in names(words)) message <- gsub(word, words[[word]], message, fixed = TRUE)
  given <- if (length(S) > 0L) paste(" given", names_of(S)) else ""
  e$message <- sprintf("cdcov_citest() testing %s and %s%s (columns %s of suffStat$data): %s",
                       name(x), name(y), given, listed(c(x, y, S)), message)
  e$call <- call
  stop(e)
}

# suffStat checked and completed with the defaults; the data as a numeric
# matrix (checked once per call: a PC run makes many calls, each cheap
# next to the test).
citest_settings <- function(suffStat, call) {
  if (!is.list(suffStat) || is.null(suffStat$data)) {
    stop_input("'suffStat' must be a list with the data as its element 'data'", call)
  }
  known <- c("data", "replicates", "stop_after", "batch_size", "bandwidth", "exponent", "threads", "adjust")
  unknown <- setdiff(names(suffStat), known)
  if (length(unknown) > 0L || is.null(names(suffStat)) || any(!nzchar(names(suffStat)))) {
    stop_input(sprintf(paste0(
      "'suffStat' has unknown or unnamed elements%s; its elements are %s"),
      if (length(unknown) > 0L) paste0(" (", paste0("'", unknown, "'", collapse = ", "), ")") else "",
      paste0("'", known, "'", collapse = ", ")), call)
  }
  data <- citest_data(suffStat$data, call)
  defaults <- list(replicates = 199L, stop_after = 10L, batch_size = NULL, bandwidth = NULL,
                   exponent = 1, threads = tavik_threads(), adjust = "regression")
  settings <- defaults
  for (name in intersect(names(suffStat), names(defaults))) {
    # An element given as NULL stays NULL (for example stop_after = NULL).
    settings[name] <- list(suffStat[[name]])
  }
  label <- function(name) paste0("suffStat$", name)
  settings$replicates <- check_count(settings$replicates, label("replicates"), 0L, call)
  settings$stop_after <- check_count(settings$stop_after, label("stop_after"), 1L, call, null_ok = TRUE)
  settings$batch_size <- check_count(settings$batch_size, label("batch_size"), 1L, call, null_ok = TRUE)
  settings$threads <- check_count(settings$threads, label("threads"), 1L, call)
  exponent <- settings$exponent
  if (!is.numeric(exponent) || length(exponent) != 1L || is.na(exponent) || !(exponent > 0 && exponent <= 2)) {
    stop_input("'suffStat$exponent' must be a single number in (0, 2]", call)
  }
  settings$adjust <- check_adjust(settings$adjust, call)
  settings$bandwidth <- citest_bandwidth(settings$bandwidth, data, call)
  settings$data <- data
  settings
}

# suffStat$data as a double matrix.
citest_data <- function(data, call) {
  if (is.data.frame(data)) {
    numeric_column <- vapply(data, function(col) is.numeric(col) || is.logical(col), logical(1))
    if (!all(numeric_column)) {
      stop_input(sprintf("'suffStat$data' has non-numeric columns (%s); give numeric columns only",
                         paste0("'", names(data)[!numeric_column], "'", collapse = ", ")), call)
    }
    data <- as.matrix(data)
  }
  if (!is.matrix(data) || !(is.numeric(data) || is.logical(data))) {
    stop_input("'suffStat$data' must be a numeric matrix or a data frame of numeric columns", call)
  }
  if (anyNA(data)) {
    stop_input("'suffStat$data' has missing values; remove the incomplete rows first", call)
  }
  storage.mode(data) <- "double"
  data
}

# suffStat$bandwidth checked, a named one put in the order of the columns of
# the data. What else a bandwidth may be, cdcov_test() checks (and
# citest_error() then names suffStat$bandwidth).
citest_bandwidth <- function(bandwidth, data, call) {
  if (!is.null(bandwidth) && !(length(bandwidth) %in% c(1L, ncol(data)))) {
    stop_input(sprintf(paste0(
      "'suffStat$bandwidth' must be NULL, a single number or one number per column ",
      "of suffStat$data (%d)"), ncol(data)), call)
  }
  if (!is.numeric(bandwidth)) return(bandwidth)
  if (anyNA(bandwidth) || !all(bandwidth > 0)) {
    stop_input("'suffStat$bandwidth' must be positive (Inf leaves a variable out of the kernel)", call)
  }
  bandwidth_by_name(bandwidth, colnames(data), call, arg = "'suffStat$bandwidth'", of = "suffStat$data")
}

# A PC run tests the same x given the same S many times (once for each y),
# and the default bandwidths depend on x and S alone: they are chosen once
# and remembered for as long as the data are the same. Only the last data
# set is kept.
citest_bandwidth_cache <- new.env(parent = emptyenv())

remembered_bandwidth <- function(data, x, S, settings, call) {
  forget_other_data(data)
  key <- paste(x, paste(S, collapse = ","), sep = "|")
  h <- citest_bandwidth_cache$bandwidths[[key]]
  if (is.null(h)) {
    xs <- as_sample(data[, x], "x", settings$exponent, call)
    h <- default_test_bandwidth(data[, S, drop = FALSE], xs, check_count(settings$threads, "threads", 1L, call),
                                call)
    citest_bandwidth_cache$bandwidths[[key]] <- h
  }
  h
}

# The memory holds what was computed for the last data set only.
forget_other_data <- function(data) {
  if (!identical(citest_bandwidth_cache$data, data)) {
    citest_bandwidth_cache$data <- data
    citest_bandwidth_cache$bandwidths <- list()
    citest_bandwidth_cache$regressions <- list()
  }
}

# The regression of column v of the data (the test's `arg`, "x" or "y") on
# the columns S (regression.R), made once per v, S (in their order) and
# bandwidth setting.
remembered_regression <- function(data, v, arg, S, bandwidth, settings, call) {
  forget_other_data(data)
  setting <- if (is.numeric(bandwidth)) format(bandwidth, digits = 17) else as.character(bandwidth)
  key <- paste(v, paste(S, collapse = ","), paste(setting, collapse = ","), sep = "|")
  adjusted <- citest_bandwidth_cache$regressions[[key]]
  if (is.null(adjusted)) {
    z <- data[, S, drop = FALSE]
    u <- normal_scores(z)
    threads <- check_count(settings$threads, "threads", 1L, call)
    adjusted <- adjusted_sample(as_sample(data[, v], arg, 1, call), u, threads,
                                regression_bandwidth_given(bandwidth, u, call), tail_terms(z))
    citest_bandwidth_cache$regressions[[key]] <- adjusted
  }
  adjusted
}
