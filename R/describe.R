# What the prints of the results say in common: n, the bandwidths and the
# columns of z the kernel leaves out, the local values that rest on few
# observations, and how to read the squared distance correlation.

# "n = 111 (42 observations removed by na.action)": the observations used,
# and those the formula's na.action left out.
format_observations <- function(x) {
  removed <- length(x$na.action)
  paste0("n = ", x$n, if (removed > 0L) {
    sprintf(" (%d observation%s removed by na.action)", removed, if (removed > 1L) "s" else "")
  })
}

# Which local values rest on fewer effective observations than the test's
# warning threshold (R/bandwidth_cv.R): FALSE for every value without z.
few_effective <- function(effective, n) {
  if (is.null(effective)) return(rep(FALSE, n))
  !is.na(effective) & effective < few_effective_observations
}

# The print's line on those local values, NULL when there are none.
format_few_effective <- function(effective) {
  k <- sum(few_effective(effective, 0L))
  if (k == 0L) return(NULL)
  sprintf("%d local value%s rest%s on fewer than %d effective observations", k,
          if (k > 1L) "s" else "", if (k > 1L) "" else "s", few_effective_observations)
}

# The columns of z by name: their names, "z1", "z2", ... where they have
# none, and the data's name for a single column.
z_column_names <- function(z, z_name) {
  names <- colnames(z)
  if (ncol(z) == 1L) return(if (!is.null(names) && nzchar(names)) names else z_name)
  if (is.null(names)) names <- character(ncol(z))
  ifelse(nzchar(names), names, paste0("z", seq_len(ncol(z))))
}

# Why the kernel leaves out a column of z (its bandwidth is Inf): constant
# columns carry nothing; a search sets wide the columns that do not help to
# predict x; otherwise the caller gave Inf.
left_out_reason <- function(column, choice) {
  values <- column[!is.na(column)]
  if (length(values) == 0L || all(values == values[1L])) return("constant")
  if (!is.null(choice) && startsWith(choice, "cross-validated")) return("does not help to predict x")
  "given as Inf"
}

# Whether every column of z is left out of the kernel: the weights are then
# all equal and the result is the unconditional one.
z_left_out <- function(h) length(h) > 0L && all(is.infinite(h))

# The print's lines on the bandwidths: the finite ones (with how they were
# chosen), then the columns left out of the kernel by name with the reason,
# and, when that is every column, that the result is unconditional.
format_bandwidth <- function(h, digits, z = NULL, z_name = "z", choice = NULL) {
  used <- is.finite(h)
  columns <- if (!is.null(z)) z_column_names(z, z_name) else names(h)
  if (is.null(columns)) columns <- paste0("z", seq_along(h))
  lines <- character()
  if (any(used)) {
    values <- vapply(h[used], format, character(1), digits = max(3L, digits - 3L))
    if (length(h) > 1L) values <- paste(columns[used], values, sep = " = ")
    lines <- paste0("bandwidth", if (sum(used) > 1L) "s" else "", ": ", paste(values, collapse = ", "),
                    if (!is.null(choice)) paste0(" (", choice, ")"))
  }
  if (!all(used)) {
    reasons <- vapply(which(!used), function(k) {
      if (is.null(z)) "given as Inf" else left_out_reason(z[, k], choice)
    }, character(1))
    left <- paste0(columns[!used], " (", reasons, ")", collapse = ", ")
    lines <- c(lines, if (any(used)) {
      paste0("left out of the kernel (bandwidth Inf): ", left)
    } else {
      paste0("z left out (every bandwidth Inf): ", left, "; every observation weighs the same, ",
             "so the result is the unconditional one")
    })
  }
  lines
}

# How to read a squared distance correlation: values for normal data with a
# linear correlation (simulated at n = 3000, bench/effect-size.R) and the
# level it keeps under independence, where it is biased upward by about 3/n.
effect_size_reference <- c("0.1" = 0.01, "0.3" = 0.07, "0.5" = 0.20, "0.7" = 0.43, "0.9" = 0.75)

format_effect_size_reference <- function(n) {
  shown <- effect_size_reference[c("0.3", "0.5", "0.7")]
  sprintf("to read dCor^2: about %s for normal data with a correlation of %s; about 3/n = %s with none",
          paste(format(shown, nsmall = 2), collapse = ", "), paste(names(shown), collapse = ", "),
          format(3 / n, digits = 2))
}

# Lines wrapped to the console's width, continuation lines indented.
cat_wrapped <- function(lines) {
  for (line in lines) cat(strwrap(line, width = max(40L, getOption("width") - 2L), exdent = 2L), sep = "\n")
}

# ", 37 of 999 replicates" for a test that stopped early, "" otherwise.
replicates_note <- function(x) {
  requested <- x$replicates_requested
  if (is.null(requested) || requested == x$replicates) return("")
  sprintf(", %d of %d replicates", x$replicates, requested)
}

# The line that print.cdcov_test() adds for a test that stopped early.
print_early_stop <- function(x) {
  if (nzchar(replicates_note(x))) {
    cat(sprintf("stopped early: replicate %d was the %d%s to reach %s (%d replicates requested)\n\n",
                x$replicates, x$stop_after, ordinal_suffix(x$stop_after), names(x$statistic),
                x$replicates_requested))
  }
}

ordinal_suffix <- function(k) {
  if (k %% 100 %in% 11:13) return("th")
  switch(as.character(k %% 10), "1" = "st", "2" = "nd", "3" = "rd", "th")
}
