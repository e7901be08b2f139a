# Memory of the native computations, checked before they start.
#
# The native library says what its computation needs (memory_need_native(),
# counted in src/core/memory_need.h, which says what each share holds): the
# peak of what it holds at once, in two shares, the matrices' that grows
# with n^2 and the replicates' that grows with n times the replicates. What
# R holds for the call beside it is counted here (r_replicate_bytes()). The error says which
# of the two is at fault. A request that does not fit fails at once, before
# any long work, rather than as a bare allocation failure after minutes, or
# with the session killed by the system.

# Bytes of the two shares of a native call of `what` ("cdcor" or
# "cdcov_test") on n observations with `replicates` replicates, with z or
# without (`conditional`), on `threads` threads, with what R holds for it
# (`orders_given`: R draws the replicates' orders and hands them in).
native_memory_parts <- function(n, what, replicates, conditional, threads, orders_given = !conditional) {
  replicates <- if (what == "cdcov_test") replicates else 0
  parts <- memory_need_native(n, test = what == "cdcov_test", conditional = conditional,
                              replicates = replicates, threads = threads)
  parts[["replicates"]] <- parts[["replicates"]] + replicates * r_replicate_bytes(n, orders_given)
  parts
}

# What R holds for each replicate of a native call: the copy of its value
# in the user's units (to_units()), and the n orders it draws and hands in
# where it draws them (the permutations without z, the block permutations
# of the default test).
r_replicate_bytes <- function(n, orders_given) 8 + if (orders_given) 4 * n else 0

# What the system can still give this process, in bytes: `physical`, the
# physical memory available plus free swap, and `address`, what the
# process's address space limit (ulimit -v) leaves; each NA where it is not
# known (or there is no limit).
available_memory <- function() {
  read <- function(path) {
    tryCatch(suppressWarnings(readLines(path, n = 60L)), error = function(e) character(0))
  }
  kilobytes <- function(lines, name) {
    line <- grep(paste0("^", name, ":"), lines, value = TRUE)
    if (length(line) != 1L) return(NA_real_)
    1024 * as.numeric(sub("^[^:]+:\\s*([0-9]+).*$", "\\1", line))
  }
  meminfo <- read("/proc/meminfo")
  physical <- kilobytes(meminfo, "MemAvailable") + kilobytes(meminfo, "SwapFree")
  address <- NA_real_
  limit_line <- grep("^Max address space", read("/proc/self/limits"), value = TRUE)
  limit <- suppressWarnings(as.numeric(sub("^Max address space\\s+([^ ]+).*$", "\\1", limit_line)))
  if (length(limit) == 1L && is.finite(limit)) {
    address <- limit - kilobytes(read("/proc/self/status"), "VmSize")
  }
  c(physical = physical, address = address)
}

# The physical memory a request must leave to R and the system: a tenth of
# what is available, and at least 512 MiB. The memory available is the
# kernel's estimate of what it can give without swapping; it counts the page
# cache, part of which holds the code of running programs (R among them),
# and the native figure counts the computation's own arrays only, while R's
# session and other processes grow meanwhile. Once physical memory runs out,
# Linux does not fail the allocation (which would be a clear error here)
# but kills the largest process, the R session with the user's unsaved
# work, so the margin is generous: a refused call costs a retry with fewer
# replicates or observations, a killed one the session. The address space
# limit needs none: beyond it an allocation fails cleanly.
memory_margin_bytes <- function(physical) {
  max(0.1 * physical, 512 * 2^20)
}

# The bytes a request may use, and how to say it: list(usable, detail),
# usable NA where nothing is known.
usable_memory <- function(memory = available_memory()) {
  physical <- memory[["physical"]]
  address <- memory[["address"]]
  usable <- NA_real_
  detail <- NA_character_
  if (!is.na(physical)) {
    margin <- memory_margin_bytes(physical)
    usable <- max(0, physical - margin)
    detail <- sprintf("but only about %s can be used (of %s available, %s are kept for R and the system)",
                      format_bytes(usable), format_bytes(physical), format_bytes(margin))
  }
  if (!is.na(address) && (is.na(usable) || address < usable)) {
    usable <- max(0, address)
    detail <- sprintf("but only about %s are available to this process (its address space limit)",
                      format_bytes(usable))
  }
  list(usable = usable, detail = detail)
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1000))))
  paste(format(bytes / 1000^power, digits = 3), units[power + 1])
}

# The error for a request of `parts` bytes (native_memory_parts()). The
# replicates are at fault where the matrices alone would fit (or, where
# nothing is known of the memory, take the larger share): then the fix is
# fewer replicates, or batches (`batch`: the request is one batch's).
memory_error <- function(what, n, replicates, parts, usable, detail, call, batch = FALSE,
                         orders_given = FALSE) {
  needed <- format_bytes(sum(parts))
  observations <- format(n, big.mark = ",", scientific = FALSE)
  replicates_at_fault <- parts[["replicates"]] > 0 &&
    (if (is.na(usable)) parts[["replicates"]] >= parts[["matrices"]] else parts[["matrices"]] <= usable)
  message <- if (replicates_at_fault) {
    sprintf(paste0(
      "%s() needs about %s of memory for %s%s replicates on n = %s observations (the %s ",
      "grow with n times the replicates), %s; %s"),
      what, needed, if (batch) "a batch of " else "", format(replicates, big.mark = ",", scientific = FALSE),
      observations, if (orders_given) "permutations" else "drawn indices of the bootstrap", detail,
      if (batch) "use a smaller 'batch_size'" else "use fewer replicates, or 'batch_size' to run them in batches")
  } else {
    sprintf(paste0(
      "%s() needs about %s of memory for n = %s observations (a few n-by-n matrices of doubles; it ",
      "grows as n^2), %s; use fewer observations"), what, needed, observations, detail)
  }
  stop(errorCondition(message, class = c("tavik_memory_error", "tavik_error"), call = call))
}

# Hands what R no longer uses back to the system.
release_garbage <- function() invisible(gc(verbose = FALSE))

# Evaluates `expr`, a native call of `what` ("cdcor" or "cdcov_test") on n
# observations with `replicates` replicates (a batch of them with `batch`),
# with z or without (`conditional`), on `threads` threads, for the user's
# `call`.
# `orders_given`: R draws the replicates' orders and hands them in.
# `at_least` bytes are counted in the matrices' share where the
# computation's own figure is smaller (the bandwidth search, which `expr`
# may be, checked against what the computation after it needs).
with_memory_check <- function(expr, what, n, replicates, call, threads, batch = FALSE, conditional = TRUE,
                              at_least = 0, orders_given = !conditional) {
  parts <- native_memory_parts(n, what, replicates, conditional, threads, orders_given)
  parts[["matrices"]] <- max(parts[["matrices"]], at_least)
  memory <- usable_memory()
  fail <- function(usable, detail) {
    memory_error(what, n, replicates, parts, usable, detail, call, batch, orders_given)
  }
  if (!is.na(memory$usable) && sum(parts) > memory$usable) {
    # What earlier steps left (the bandwidth search's matrices, say) counts
    # as used until R collects it: the check is made again after that.
    release_garbage()
    memory <- usable_memory()
    if (!is.na(memory$usable) && sum(parts) > memory$usable) fail(memory$usable, memory$detail)
  }
  # Where an allocation fails all the same, the larger share is blamed.
  tryCatch(expr,
    "std::bad_alloc" = function(e) fail(NA, "and the system could not provide it"),
    "std::length_error" = function(e) fail(NA, "more than one array can hold"))
}
