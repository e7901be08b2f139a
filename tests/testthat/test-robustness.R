# Random calls of both entry points: random shapes (0 rows and 0 columns
# among them), argument types, flags, special values and thread counts. Each
# call must either return a well-formed result or raise the documented error
# that the arguments call for, with its exact message; a result must be the
# same with one thread.

# What R's coercion makes of a scalar, as the entry points read it.
scalar_as <- function(v, target) {
  suppressWarnings(switch(target, double = as.double(v), integer = as.integer(v), logical = as.logical(v)))
}

# The error (class and message) that converting `v` raises, or NULL.
scalar_error <- function(v, target) {
  if (length(v) != 1) {
    return(list("Rcpp::not_compatible", sprintf("Expecting a single value: [extent=%d].", length(v))))
  }
  if (!typeof(v) %in% c("double", "integer", "logical", "complex", "raw")) {
    return(list("Rcpp::not_compatible",
                sprintf("Not compatible with requested type: [type=%s; target=%s].", typeof(v), target)))
  }
  NULL
}

matrix_error <- function(m) {
  if (!typeof(m) %in% c("double", "integer", "logical", "complex", "raw")) {
    return(list("Rcpp::not_compatible",
                sprintf("Not compatible with requested type: [type=%s; target=double].", typeof(m))))
  }
  if (length(dim(m)) != 2) return(list("Rcpp::not_a_matrix", "Not a matrix."))
  NULL
}

# The outcome the arguments call for: list(class, message prefix) of the
# error, or NULL for a result. Arguments are converted from the last to the
# first; the shapes are checked after all of them.
expected_error <- function(entry, a) {
  order <- c("exponent", "y_is_distance", "x_is_distance", "num_threads",
             if (entry == "cdcov_test") "num_bootstrap", "kernel_scale", "z", "y", "x")
  targets <- c(exponent = "double", kernel_scale = "double", num_threads = "integer",
               num_bootstrap = "integer", x_is_distance = "logical", y_is_distance = "logical")
  for (name in order) {
    err <- if (name %in% c("x", "y", "z")) matrix_error(a[[name]]) else scalar_error(a[[name]], targets[[name]])
    if (!is.null(err)) return(err)
  }
  flag <- function(v) { b <- scalar_as(v, "logical"); is.na(b) || b }  # NA reads as true
  n <- nrow(a$x)
  shape <- function(m) sprintf("%d x %d", nrow(m), ncol(m))
  if (flag(a$x_is_distance) && ncol(a$x) != n) {
    return(list("std::invalid_argument", paste("x is given as a distance matrix but is", shape(a$x))))
  }
  if (nrow(a$y) != n) return(list("std::invalid_argument", sprintf("y has %d rows but x has %d", nrow(a$y), n)))
  if (flag(a$y_is_distance) && ncol(a$y) != n) {
    return(list("std::invalid_argument", paste("y is given as a distance matrix but is", shape(a$y))))
  }
  if (nrow(a$z) != n) return(list("std::invalid_argument", sprintf("z has %d rows but x has %d", nrow(a$z), n)))
  NULL
}

special_values <- c(NaN, NA, Inf, -Inf, 0, 1e308, -1e308, 5e-324, 1e-300)

random_values <- function(count) {
  v <- stats::rnorm(count, sd = sample(c(0.01, 1, 100), 1))
  if (count > 0 && stats::runif(1) < 0.4) {
    at <- sample.int(count, sample.int(min(count, 3), 1))
    v[at] <- sample(special_values, length(at), replace = TRUE)
  }
  v
}

# A sample with `rows` rows and `cols` columns, mostly a double matrix.
random_sample <- function(rows, cols) {
  values <- random_values(rows * cols)
  kind <- sample(c("double", "double", "double", "integer", "logical", "complex", "vector", "array",
                   "character", "list", "null", "data.frame"), 1,
                 prob = c(0.6, 0.1, 0.1, 0.06, 0.06, 0.02, 0.015, 0.015, 0.01, 0.01, 0.01, 0.01))
  switch(kind,
    double = matrix(values, rows, cols),
    integer = matrix(suppressWarnings(as.integer(round(values))), rows, cols),
    logical = matrix(values > 0, rows, cols),
    complex = matrix(complex(real = values, imaginary = 0), rows, cols),
    vector = values,
    array = array(values, c(rows, cols, 1)),
    character = matrix(as.character(values), rows, cols),
    list = as.list(values),
    null = NULL,
    data.frame = as.data.frame(matrix(values, rows, cols))
  )
}

# A symmetric matrix of distances with a zero diagonal, or any values.
random_distances <- function(n) {
  m <- matrix(abs(random_values(n * n)), n, n)
  if (stats::runif(1) < 0.7) {
    m[upper.tri(m)] <- t(m)[upper.tri(m)]
    diag(m) <- 0
  }
  m
}

pick <- function(choices) choices[[sample.int(length(choices), 1)]]

random_arguments <- function() {
  n <- pick(list(0L, 1L, 2L, 3L, 5L, 7L))
  rows <- function() if (stats::runif(1) < 0.95) n else max(0L, n + pick(list(-1L, 1L, 2L)))
  flag_values <- list(TRUE, FALSE, NA, 1L, 0, 2.5, NA_real_, logical(0), c(TRUE, FALSE), "TRUE", NULL)
  flag <- function() if (stats::runif(1) < 0.9) pick(list(TRUE, FALSE)) else pick(flag_values)
  x_is_distance <- flag()
  y_is_distance <- flag()
  sample_for <- function(is_distance) {
    if (isTRUE(is_distance) && stats::runif(1) < 0.8) return(random_distances(rows()))
    random_sample(rows(), pick(list(0L, 1L, 2L, 3L)))
  }
  x <- if (isTRUE(x_is_distance) && stats::runif(1) < 0.8) {
    random_distances(n)
  } else {
    random_sample(n, pick(list(0L, 1L, 2L)))
  }
  real_values <- list(1, 0.5, 2, 0, -1, NaN, NA_real_, Inf, -Inf, 1e-300, 1e300, 3L, TRUE, NA,
                      numeric(0), c(1, 2), "1", list(1), NULL, 1 + 0i)
  real <- function() if (stats::runif(1) < 0.75) pick(list(1, 0.5, 2)) else pick(real_values)
  thread_values <- list(1L, 2L, 3L, 4L, 0L, -1L, -100L, NA_integer_, .Machine$integer.max, 1000L,
                        2.7, -3.5, NA_real_, 1e10, -Inf, TRUE, integer(0), c(1L, 2L), "2", NULL)
  list(
    x = x, y = sample_for(y_is_distance), z = random_sample(rows(), pick(list(0L, 1L, 2L))),
    kernel_scale = real(), exponent = real(),
    num_threads = if (stats::runif(1) < 0.5) pick(list(1L, 2L, 3L)) else pick(thread_values),
    num_bootstrap = if (stats::runif(1) < 0.5) pick(list(0L, 3L)) else
      pick(list(0L, 1L, 2L, 4L, -1L, NA_integer_, 2.9, 0.5, TRUE, 1e10, numeric(0), "3")),
    x_is_distance = x_is_distance, y_is_distance = y_is_distance
  )
}

test_that("random calls return a well-formed result or the documented error", {
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old_seed)) assign(".Random.seed", old_seed, globalenv()), add = TRUE)
  set.seed(20261216)
  calls <- 400
  plans <- lapply(seq_len(calls), function(i) list(entry = pick(list("cdcor", "cdcov_test")),
                                                 args = random_arguments(), seed = sample.int(1e6, 1)))
  outcomes <- c(result = 0, error = 0)
  seen <- character()
  for (i in seq_along(plans)) {
    plan <- plans[[i]]
    a <- plan$args
    info <- paste0("call ", i, ": ", plan$entry, " ", paste(deparse(lapply(a, function(v) {
      if (is.null(dim(v))) v else dim(v)
    }), width.cutoff = 500L), collapse = ""))
    run <- function(args) {
      set.seed(plan$seed)
      # A warning of R's coercion (complex input, counts out of the integer
      # range) is expected; it is muffled, not turned into an error.
      suppressWarnings(catch_error(call_native(plan$entry, args)))
    }
    got <- run(a)
    want <- expected_error(plan$entry, a)
    if (is.null(want)) {
      outcomes[["result"]] <- outcomes[["result"]] + 1
      if (inherits(got, "error")) {
        fail(paste(info, "failed:", conditionMessage(got)))
        next
      }
      b <- if (plan$entry == "cdcov_test") scalar_as(a$num_bootstrap, "integer")
      replicates <- if (!is.null(b) && !is.na(b) && b >= 1) b
      expect_well_formed_result(got, nrow(a$x), replicates)
      expect_identical(run(utils::modifyList(a, list(num_threads = 1L))), got, info = info)
    } else {
      outcomes[["error"]] <- outcomes[["error"]] + 1
      seen <- union(seen, want[[1]])
      expect_true(want[[1]] %in% documented_error_classes)
      expect_identical(class(got), c(want[[1]], "C++Error", "error", "condition"), info = info)
      expect_true(startsWith(conditionMessage(got), want[[2]]), info = paste(info, conditionMessage(got)))
    }
  }
  # The draw covers both outcomes in earnest.
  expect_gt(outcomes[["result"]], calls / 4)
  expect_gt(outcomes[["error"]], calls / 10)
  expect_setequal(seen, c("Rcpp::not_compatible", "Rcpp::not_a_matrix", "std::invalid_argument"))
})
