# The R-facing behaviour of the two entry points: argument conversion and its
# order, the error conditions, and R's random-number state.

x5 <- matrix(as.double(1:10), 5, 2)
y5 <- matrix(c(2, 7, 1, 8, 2), 5, 1)
z5 <- matrix(c(0.1, 0.4, 0.2, 0.9, 0.5), 5, 1)

cdcor_args <- function(...) {
  args <- list(x = x5, y = y5, z = z5, kernel_scale = 1, num_threads = 1L,
               x_is_distance = FALSE, y_is_distance = FALSE, exponent = 1)
  utils::modifyList(args, list(...), keep.null = TRUE)
}
test_args <- function(...) {
  args <- list(x = x5, y = y5, z = z5, kernel_scale = 1, num_bootstrap = 0L, num_threads = 1L,
               x_is_distance = FALSE, y_is_distance = FALSE, exponent = 1)
  utils::modifyList(args, list(...), keep.null = TRUE)
}
run_cdcor <- function(args) call_native("cdcor", args)
run_test <- function(args) call_native("cdcov_test", args)
caught <- function(expr) tryCatch(expr, error = function(e) e)

test_that("conversion errors carry the documented message and classes", {
  not_compat <- function(type, target) sprintf("Not compatible with requested type: [type=%s; target=%s].",
                                               type, target)
  table <- list(
    list(list(x = 1:5), "Rcpp::not_a_matrix", "Not a matrix."),
    list(list(x = array(0, c(5, 1, 1))), "Rcpp::not_a_matrix", "Not a matrix."),
    list(list(x = data.frame(a = 1:5)), "Rcpp::not_compatible", not_compat("list", "double")),
    list(list(x = NULL), "Rcpp::not_compatible", not_compat("NULL", "double")),
    list(list(z = matrix("a", 5, 1)), "Rcpp::not_compatible", not_compat("character", "double")),
    list(list(kernel_scale = numeric(0)), "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list(list(kernel_scale = c(1, 2)), "Rcpp::not_compatible", "Expecting a single value: [extent=2]."),
    list(list(num_threads = integer(0)), "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list(list(x_is_distance = c(TRUE, FALSE)), "Rcpp::not_compatible", "Expecting a single value: [extent=2]."),
    list(list(exponent = numeric(0)), "Rcpp::not_compatible", "Expecting a single value: [extent=0]."),
    list(list(y_is_distance = "yes"), "Rcpp::not_compatible", not_compat("character", "logical")),
    list(list(num_threads = "2"), "Rcpp::not_compatible", not_compat("character", "integer")),
    # Arguments are converted from the last to the first.
    list(list(x = matrix("a", 5, 1), y = 1:5), "Rcpp::not_a_matrix", "Not a matrix."),
    list(list(x = NULL, exponent = "a"), "Rcpp::not_compatible", not_compat("character", "double"))
  )
  for (row in table) {
    for (entry in list(list(run_cdcor, cdcor_args), list(run_test, test_args))) {
      err <- caught(entry[[1]](do.call(entry[[2]], row[[1]])))
      expect_s3_class(err, "error")
      expect_identical(class(err), c(row[[2]], "C++Error", "error", "condition"))
      expect_identical(conditionMessage(err), row[[3]])
    }
  }
  # The test's own argument, and its place in the conversion order.
  err <- caught(run_test(test_args(num_bootstrap = c(1L, 2L))))
  expect_identical(conditionMessage(err), "Expecting a single value: [extent=2].")
  err <- caught(run_test(test_args(num_threads = "a", num_bootstrap = list(1))))
  expect_identical(conditionMessage(err), sprintf(
    "Not compatible with requested type: [type=%s; target=%s].", "character", "integer"))
})

# The functions that make the .Call are called here directly: the error
# carries the call written here.
test_that("an error's call is the R function that called the entry point", {
  err <- caught(cdcor_entry(1:5, y5, z5, 1, 1L, FALSE, FALSE, 1))
  expect_identical(conditionCall(err), quote(cdcor_entry(1:5, y5, z5, 1, 1L, FALSE, FALSE, 1)))
  err <- caught(cdcov_test_entry(x5, y5[1:3, , drop = FALSE], z5, 1, 0L, 1L, FALSE, FALSE, 1))
  expect_identical(conditionCall(err),
                   quote(cdcov_test_entry(x5, y5[1:3, , drop = FALSE], z5, 1, 0L, 1L, FALSE, FALSE, 1)))
  # The package's own function, for the error a user sees from it.
  err <- caught(tavik:::correlation_native(1:5, y5, z5, 1, 1L, FALSE, FALSE, 1))
  expect_identical(conditionCall(err), quote(tavik:::correlation_native(1:5, y5, z5, 1, 1L, FALSE, FALSE, 1)))
})

test_that("shapes that break the one-row-per-observation rule are rejected before computing", {
  shape_cases <- list(
    list(list(y = y5[1:3, , drop = FALSE]), "y has 3 rows but x has 5"),
    list(list(z = matrix(0, 6, 1)), "z has 6 rows but x has 5"),
    list(list(x = matrix(0, 5, 4), x_is_distance = TRUE), "x is given as a distance matrix but is 5 x 4"),
    list(list(y = matrix(0, 5, 6), y_is_distance = TRUE), "y is given as a distance matrix but is 5 x 6"),
    list(list(y = matrix(0, 4, 4), y_is_distance = TRUE), "y has 4 rows but x has 5")
  )
  for (row in shape_cases) {
    for (entry in list(list(run_cdcor, cdcor_args), list(run_test, test_args))) {
      err <- caught(entry[[1]](do.call(entry[[2]], row[[1]])))
      expect_identical(class(err), c("std::invalid_argument", "C++Error", "error", "condition"))
      expect_match(conditionMessage(err), row[[2]], fixed = TRUE)
    }
  }
})

test_that("integer and logical matrices give the same result as doubles", {
  xi <- matrix(c(3L, 1L, 4L, 1L, 5L, 9L, 2L), 7, 1)
  yl <- matrix(c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, TRUE), 7, 1)
  z <- matrix(c(0.3, 0.1, 0.7, 0.2, 0.9, 0.4, 0.6), 7, 1)
  for (entry in c("cdcor", "cdcov_test")) {
    expect_identical(call_native(entry, x = xi, y = yl, z = z), call_native(entry, x = xi + 0, y = yl + 0, z = z))
  }
})

test_that("scalars are read as R coerces them", {
  d <- as.matrix(dist(x5))
  # NA as a flag is read as true.
  expect_identical(run_cdcor(cdcor_args(x = d, x_is_distance = NA)),
                   run_cdcor(cdcor_args(x = d, x_is_distance = TRUE)))
  expect_identical(run_test(test_args(y = d, y_is_distance = NA)),
                   run_test(test_args(y = d, y_is_distance = TRUE)))
  # 2.9 threads or replicates are 2; NA threads or replicates behave as one
  # thread and no bootstrap.
  expect_identical(run_cdcor(cdcor_args(num_threads = NA)), run_cdcor(cdcor_args()))
  set.seed(1)
  a <- run_test(test_args(num_bootstrap = 2.9, num_threads = 2.9))
  set.seed(1)
  b <- run_test(test_args(num_bootstrap = 2L, num_threads = 2L))
  expect_identical(a, b)
  expect_length(a$boot, 2)
  set.seed(1)
  before <- .Random.seed
  expect_identical(names(run_test(test_args(num_bootstrap = NA, num_threads = NA))), c("stat", "cdc"))
  expect_identical(.Random.seed, before)
})

# .Call itself, with one argument too few.
test_that("R refuses a call with the wrong number of arguments", {
  expect_error(.Call(tavik:::`_tavik_cdcor_cpp`, x5, y5, z5, 1, 1L, FALSE, FALSE), "8")
  expect_error(.Call(tavik:::`_tavik_cdcov_test_cpp`, x5, y5, z5, 1, 0L, 1L, FALSE, FALSE), "9")
})

# The functions that make the .Call are called here directly: the caller's
# own stop() must be in the frame that calls them.
test_that("a stop() defined by the caller or globally is never called", {
  called <- FALSE
  assign("stop", function(...) called <<- TRUE, envir = globalenv())
  on.exit(rm("stop", envir = globalenv()))
  stop <- function(...) called <<- TRUE
  expect_error(cdcor_entry(1:5, y5, z5, 1, 1L, FALSE, FALSE, 1), "Not a matrix.")
  expect_error(cdcov_test_entry(x5, y5, z5, "a", 0L, 1L, FALSE, FALSE, 1), "Not compatible")
  expect_false(called)
})

test_that("every call loads and stores R's random-number state", {
  if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  expect_error(run_cdcor(cdcor_args(x = 1:5)))
  expect_true(exists(".Random.seed", envir = globalenv()))
  set.seed(99)
  before <- .Random.seed
  run_cdcor(cdcor_args())
  run_test(test_args(num_bootstrap = 0L))
  run_test(test_args(num_bootstrap = -3L))
  expect_identical(.Random.seed, before)
})
