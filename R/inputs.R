# Checking and conversion of the arguments of the exported functions. Every
# error names the argument at fault and is raised with the user's call.

stop_input <- function(message, call) {
  stop(errorCondition(message, class = "tavik_input_error", call = call))
}

is_whole_number <- function(v) {
  is.numeric(v) && length(v) == 1L && !is.na(v) && is.finite(v) && v == round(v)
}

# A sample of observations (x or y; z with `allow_dist = FALSE`) as a list:
#   data         a double matrix, one row per observation (for a `dist`
#                object, the n-by-n distance matrix raised to `exponent`);
#   is_distance  TRUE for a `dist` object;
#   n            the number of observations.
as_sample <- function(value, arg, exponent, call, allow_dist = TRUE) {
  if (inherits(value, "dist")) {
    if (!allow_dist) {
      stop_input(sprintf(paste0(
        "'%s' is a 'dist' object, but the kernel weights need the values of %s ",
        "themselves: give a numeric vector, matrix or data frame"), arg, arg), call)
    }
    return(distance_sample(value, arg, exponent, call))
  }
  if (is.data.frame(value)) {
    numeric_column <- vapply(value, function(col) is.numeric(col) || is.logical(col),
                             logical(1))
    if (!all(numeric_column)) {
      bad <- names(value)[!numeric_column]
      stop_input(sprintf(
        "'%s' has non-numeric column%s %s; give numeric (or integer or logical) columns only",
        arg, if (length(bad) > 1L) "s" else "",
        paste0("'", bad, "'", collapse = ", ")), call)
    }
    value <- as.matrix(value)
  } else if (!is.numeric(value) && !is.logical(value)) {
    what <- if (is.factor(value)) {
      "a factor"
    } else if (is.object(value)) {
      paste0("an object of class '", class(value)[1L], "'")
    } else {
      paste0("of type '", typeof(value), "'")
    }
    stop_input(sprintf(paste0(
      "'%s' is %s; give a numeric vector, a numeric matrix or a data frame of ",
      "numeric columns%s"), arg, what,
      if (allow_dist) ", or a 'dist' object" else ""), call)
  }
  # Numeric, integer or logical values: a vector is one variable, a matrix
  # has one row per observation.
  if (length(dim(value)) > 2L) {
    stop_input(sprintf("'%s' is an array of %d dimensions; give a vector or a matrix",
                       arg, length(dim(value))), call)
  }
  data <- if (length(dim(value)) == 2L) {
    if (allow_dist && is.double(value) && !is.object(value)) {
      # x and y go only to the native code, which reads the values and the
      # dimensions: a double matrix is used as it is, not copied (a wide one
      # takes as long to copy as to turn into distances).
      value
    } else {
      matrix(as.double(value), nrow = nrow(value), ncol = ncol(value),
             dimnames = list(NULL, colnames(value)))
    }
  } else {
    matrix(as.double(value), ncol = 1L)
  }
  if (ncol(data) == 0L) {
    stop_input(sprintf("'%s' has no columns", arg), call)
  }
  check_finite(data, arg, call)
  sample <- list(data = data, is_distance = FALSE, n = nrow(data), log2_factor = 0)
  if (allow_dist) {
    # Data far from unit scale are handed over divided by a power of two
    # (units.R); their distances are 2^log2_factor times those computed.
    k <- data_rescaling_power(data)
    if (k != 0) {
      sample$data <- divide_by_pow2(data, k)
      sample$log2_factor <- k * exponent
    }
  }
  sample
}

distance_sample <- function(value, arg, exponent, call) {
  invalid <- function(why) {
    stop_input(sprintf("'%s' is not a valid 'dist' object: %s", arg, why), call)
  }
  n <- attr(value, "Size")
  if (!is_whole_number(n) || n < 0) invalid("its 'Size' is not a whole number >= 0")
  if (!(is.numeric(value) || is.logical(value)) || is.complex(value)) {
    invalid(sprintf("its distances are of type '%s', not numbers", typeof(value)))
  }
  if (length(value) != n * (n - 1) / 2) invalid("its length does not match its 'Size'")
  check_finite(value, arg, call)
  if (any(value < 0)) {
    stop_input(sprintf("'%s' has negative distances", arg), call)
  }
  data <- matrix(0, n, n)
  data[lower.tri(data)] <- as.double(value)
  data <- data + t(data)
  # The native core takes given distances as they are; the exponent is
  # applied here, so that it means the same for data and for distances, after
  # distances far from unit scale are divided by a power of two (units.R).
  k <- if (n > 1L) rescaling_power(log2(max(data))) else 0
  if (k != 0) data <- divide_by_pow2(data, k)
  if (exponent != 1) data <- data^exponent
  list(data = data, is_distance = TRUE, n = as.integer(n), log2_factor = k * exponent, exponent = exponent)
}

check_finite <- function(data, arg, call) {
  if (anyNA(data)) {
    stop_input(sprintf(paste0(
      "'%s' has %d missing value%s (NA or NaN)%s; remove the incomplete ",
      "observations first, for example with complete.cases()"),
      arg, sum(is.na(data)), if (sum(is.na(data)) > 1L) "s" else "",
      in_columns(data, function(v) anyNA(v), arg)), call)
  }
  # Without NA, every value is finite when the least and the largest are
  # (which min and max find without the copy that is.finite would make).
  if (length(data) && !(is.finite(min(data)) && is.finite(max(data)))) {
    stop_input(sprintf("'%s' has infinite values%s", arg,
                       in_columns(data, function(v) !all(is.finite(v)), arg)), call)
  }
}

# " in column 'z1'" (or "columns 'a', 'b'") for the named columns of `data`
# where `bad` holds, so that a message names the variable of a formula or
# of a data frame; "" without column names, or where the one column is
# named as the argument `arg`.
in_columns <- function(data, bad, arg) {
  columns <- colnames(data)
  if (is.null(dim(data)) || is.null(columns)) return("")
  which_bad <- which(vapply(seq_len(ncol(data)), function(k) bad(data[, k]), logical(1)))
  named <- columns[which_bad]
  if (!length(named) || !all(nzchar(named)) || identical(named, arg)) return("")
  sprintf(" in column%s %s", if (length(named) > 1L) "s" else "", paste0("'", named, "'", collapse = ", "))
}

# The common number of observations of the three samples.
check_observations <- function(xs, ys, zs, call) {
  # Without z (zs NULL) only x and y are named.
  counts <- c(x = xs$n, y = ys$n, z = zs$n)
  given <- paste0("'", names(counts), "'")
  given <- if (length(given) == 2L) paste(given, collapse = " and ") else "'x', 'y' and 'z'"
  if (length(unique(counts)) > 1L) {
    stop_input(sprintf("%s must have the same number of observations (rows), but %s", given,
                       paste0("'", names(counts), "' has ", counts, collapse = ", ")), call)
  }
  n <- counts[[1L]]
  if (n < 3L) {
    stop_input(sprintf("at least 3 observations are needed; %s have %d", given, n), call)
  }
  n
}

check_exponent <- function(exponent, call) {
  if (!is.numeric(exponent) || length(exponent) != 1L || is.na(exponent) ||
      !(exponent > 0 && exponent <= 2)) {
    stop_input("'exponent' must be a single number in (0, 2]", call)
  }
  as.double(exponent)
}

# A count argument (replicates, threads, batch_size, stop_after) as an
# integer: a single whole number >= `lowest`, or NULL where `null_ok`.
check_count <- function(value, arg, lowest, call, null_ok = FALSE) {
  if (null_ok && is.null(value)) return(NULL)
  if (!is_whole_number(value) || value < lowest || value > .Machine$integer.max) {
    stop_input(sprintf("'%s' must be %sa single whole number >= %d", arg,
                       if (null_ok) "NULL or " else "", lowest), call)
  }
  as.integer(value)
}

check_progress <- function(progress, call) {
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress)) {
    stop_input("'progress' must be TRUE or FALSE", call)
  }
  progress
}

# "x and y given z", from the expressions the user wrote ("x and y" without z).
data_name <- function(x, y, z) {
  name <- paste(deparse1(x), "and", deparse1(y))
  if (is.null(z)) name else paste(name, "given", deparse1(z))
}

# The names by which the print speaks of x and y: the expressions that gave
# them where short, else "x" and "y".
variable_names <- function(x, y) {
  short <- function(expr, fallback) {
    name <- deparse1(expr)
    if (nchar(name) <= 30L) name else fallback
  }
  c(x = short(x, "x"), y = short(y, "y"))
}

# A label for the single column of z in plots.
z_label <- function(z_data, z_expr) {
  name <- colnames(z_data)
  if (ncol(z_data) == 1L && !is.null(name) && nzchar(name[1L])) name[1L] else deparse1(z_expr)
}

# What both functions hand to the native code: x, y and z as samples, their
# number of observations, the bandwidth on z, the thread count and the
# scaled z with its kernel scale. `exponent` is already checked;
# `purpose` ("correlation" or "test") selects the default bandwidth rule
# (see bandwidth.R); `replicates` (a `batch` of them) are those that each
# native call of the test will hold, for the memory check that comes before
# a bandwidth search.
prepare_samples <- function(x, y, z, bandwidth, exponent, threads, call, purpose,
                            replicates = 0L, batch = FALSE) {
  xs <- as_sample(x, "x", exponent, call)
  ys <- as_sample(y, "y", exponent, call)
  zs <- if (is.null(z)) {
    no_conditioning(xs$n, bandwidth, call)
  } else {
    as_sample(z, "z", exponent, call, allow_dist = FALSE)
  }
  n <- check_observations(xs, ys, if (!is.null(z)) zs, call)
  threads <- check_count(threads, "threads", 1L, call)
  h <- resolve_bandwidth(bandwidth, zs$data, call, rate = bandwidth_rate(purpose), xs = xs, threads = threads,
                         default = default_bandwidth(purpose), memory = list(replicates = replicates, batch = batch))
  kernel <- kernel_setup(zs$data, h, call)
  list(xs = xs, ys = ys, zs = zs, n = n, h = h, threads = threads, kernel = kernel)
}
