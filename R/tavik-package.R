#' tavik: conditional distance correlation and a test of conditional
#' independence
#'
#' Given n observations of three random vectors X, Y and Z, tavik measures
#' how X and Y depend on each other once Z is known, and tests whether they
#' are conditionally independent given Z.
#'
#' \itemize{
#'   \item [cdcor()] computes the conditional distance correlation: for every
#'     observation, a distance correlation of X and Y in which all
#'     observations are weighted by a Gaussian kernel centred on that
#'     observation's Z, and their mean.
#'   \item [cdcov_test()] tests conditional independence with a
#'     kernel-weighted conditional distance covariance and a local bootstrap.
#' }
#'
#' Both take vectors, matrices, data frames and, for X and Y, `dist`
#' objects; both run in parallel over [tavik_threads()] threads by default,
#' and no result depends on the number of threads.
#'
#' @section Options:
#' \describe{
#'   \item{`tavik.threads`}{An upper limit on the number of threads used by
#'     default; see [tavik_threads()].}
#' }
#'
#' @keywords internal
#' @useDynLib tavik, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom graphics abline hist par plot
#' @importFrom grDevices extendrange nclass.Sturges
#' @importFrom parallel detectCores
#' @importFrom stats sd
"_PACKAGE"
