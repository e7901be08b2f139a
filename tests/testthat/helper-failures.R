# Shared by the tests of failure paths (test-failures.R) and of random calls
# (test-robustness.R).

# The errors the entry points document, by the first class of their R
# condition; every such condition has the classes
# c(<this>, "C++Error", "error", "condition").
documented_error_classes <- c("Rcpp::not_compatible", "Rcpp::not_a_matrix", "std::invalid_argument",
                              "std::length_error", "std::bad_alloc")

catch_error <- function(expr) tryCatch(expr, error = identity)

expect_documented_error <- function(err, class, message = NULL) {
  expect_s3_class(err, "error")
  expect_identical(class(err), c(class, "C++Error", "error", "condition"))
  if (!is.null(message)) expect_identical(conditionMessage(err), message)
}

# A result of either entry point for n observations and, for the test with a
# bootstrap, `replicates` replicates (NULL: none).
expect_well_formed_result <- function(res, n, replicates = NULL) {
  expect_type(res, "list")
  expect_identical(names(res), c("stat", "cdc", if (!is.null(replicates)) "boot"))
  expect_type(res$stat, "double")
  expect_length(res$stat, 1)
  expect_type(res$cdc, "double")
  expect_length(res$cdc, n)
  if (!is.null(replicates)) {
    expect_type(res$boot, "double")
    expect_length(res$boot, replicates)
  }
  for (part in res) expect_null(attributes(part))
}

# Set by tools/sanitize.sh, which runs the suite under ASan.
under_address_sanitizer <- function() nzchar(Sys.getenv("TAVIK_SANITIZER"))

# The growth of the process's resident memory across repeated calls stays
# below `limit_mib`. Under ASan freed blocks wait in its quarantine before
# they are given back, so the process's size says nothing there.
expect_resident_growth_below <- function(grown_mib, limit_mib) {
  if (under_address_sanitizer() || is.na(grown_mib)) return(invisible())
  expect_lt(grown_mib, limit_mib)
}

# Memory the process holds, in MiB (Linux only; NA elsewhere).
resident_mib <- function() {
  status <- "/proc/self/status"
  if (!file.exists(status)) return(NA_real_)
  line <- grep("^VmRSS:", readLines(status), value = TRUE)
  as.numeric(sub("^VmRSS:\\s*(\\d+).*$", "\\1", line)) / 1024
}

# Cells R has in use after a full collection. Every object that R or Rcpp
# keeps preserved costs a cons cell of a precious list, so preserved objects
# that are never released show up in Ncells.
r_cells_in_use <- function() {
  g <- gc(full = TRUE)
  c(Ncells = g["Ncells", "used"], Vcells = g["Vcells", "used"])
}
