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

# Calls an entry point with the arguments of a named list (x, y, z,
# kernel_scale, num_bootstrap, num_threads, x_is_distance, y_is_distance,
# exponent; num_bootstrap only for the test).
call_native <- function(entry, a) {
  switch(entry,
    cdcor = tavik:::cdcor_native(a$x, a$y, a$z, a$kernel_scale, a$num_threads,
                                 a$x_is_distance, a$y_is_distance, a$exponent),
    cdcov_test = tavik:::cdcov_test_native(a$x, a$y, a$z, a$kernel_scale, a$num_bootstrap,
                                           a$num_threads, a$x_is_distance, a$y_is_distance,
                                           a$exponent),
    stop("unknown entry point ", entry)
  )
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

# Runs R code in a new R process that sees this process's libraries (first
# `libs`, if given). Returns the exit status and the printed output.
run_r_process <- function(code, libs = character(), env = character(), timeout = 600) {
  script <- tempfile("tavik-process-", fileext = ".R")
  on.exit(unlink(script))
  writeLines(code, script)
  lib_path <- paste(c(libs, .libPaths()), collapse = .Platform$path.sep)
  output <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
    stdout = TRUE, stderr = TRUE, timeout = timeout,
    env = c(paste0("R_LIBS=", shQuote(lib_path)), env)
  ))
  status <- attr(output, "status")
  list(status = if (is.null(status)) 0L else status, output = output)
}
