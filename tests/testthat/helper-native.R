# The package runs a region of little work on fewer threads than asked
# (src/core/parallel.h); the tests give every region the threads they ask
# for, so that their small problems run the parallel paths too.
tavik:::work_per_thread(0)

# The one way the tests call the two entry points of the contract: .Call
# on the registered routines themselves, with named arguments, so that the
# results keep the contract's names ("stat", "cdc", "boot").
#
# `entry` is "cdcor" or "cdcov_test". The arguments (x, y, z, kernel_scale,
# num_bootstrap, num_threads, x_is_distance, y_is_distance, exponent) come
# from the list `args` and then from `...`, which overrides it; a NULL given
# is passed as NULL. Those not given take the values below. num_bootstrap is
# the test's own; cdcor ignores it.
#
# The function refers to nothing but base R and tavik, so it can be handed
# to a second R process (helper-process.R).
call_native <- function(entry, args = list(), ...) {
  a <- list(kernel_scale = 1, num_bootstrap = 0L, num_threads = 1L,
            x_is_distance = FALSE, y_is_distance = FALSE, exponent = 1)
  given <- c(args, list(...))
  a[names(given)] <- given
  if (!all(c("x", "y", "z") %in% names(a))) stop("call_native() needs x, y and z")
  switch(entry,
    cdcor = .Call(tavik:::`_tavik_cdcor_cpp`, a[["x"]], a[["y"]], a[["z"]], a[["kernel_scale"]],
                  a[["num_threads"]], a[["x_is_distance"]], a[["y_is_distance"]], a[["exponent"]]),
    cdcov_test = .Call(tavik:::`_tavik_cdcov_test_cpp`, a[["x"]], a[["y"]], a[["z"]], a[["kernel_scale"]],
                       a[["num_bootstrap"]], a[["num_threads"]], a[["x_is_distance"]], a[["y_is_distance"]],
                       a[["exponent"]]),
    stop("unknown entry point ", entry)
  )
}

# The two entry points of the contract with their arguments in order, for
# the tests of what an error carries: the call of the R function that made
# the .Call, here cdcor_entry(...) or cdcov_test_entry(...).
cdcor_entry <- function(x, y, z, kernel_scale, num_threads, x_is_distance, y_is_distance, exponent) {
  .Call(tavik:::`_tavik_cdcor_cpp`, x, y, z, kernel_scale, num_threads, x_is_distance, y_is_distance,
        exponent)
}

cdcov_test_entry <- function(x, y, z, kernel_scale, num_bootstrap, num_threads, x_is_distance,
                             y_is_distance, exponent) {
  .Call(tavik:::`_tavik_cdcov_test_cpp`, x, y, z, kernel_scale, num_bootstrap, num_threads, x_is_distance,
        y_is_distance, exponent)
}

# Runs `code` with tavik's internal binding `name` replaced by `value`.
with_binding <- function(name, value, code) {
  ns <- asNamespace("tavik")
  old <- get(name, envir = ns)
  unlockBinding(name, ns)
  assign(name, value, envir = ns)
  on.exit({
    assign(name, old, envir = ns)
    lockBinding(name, ns)
  })
  code
}
