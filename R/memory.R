# Memory of the native computations, checked before they start.
#
# A computation holds a few n-by-n matrices of doubles: the distances of x
# and of y and the kernel weights of z (24 n^2 bytes) for the correlation;
# for the test also the products of the kernel weights with the distances of
# y and the packed panels of the weighted sums (48 n^2 bytes in all), and
# with a bootstrap at least one replicate's panels (16 n^2 bytes) and the
# drawn indices (4 n B bytes). A request that cannot fit fails at once,
# before any long work, with a message that says how much memory which n
# needs, rather than as a bare allocation failure after minutes.

native_memory_bytes <- function(n, what, replicates = 0L) {
  n2 <- as.double(n)^2
  switch(what,
    cdcor = 24 * n2,
    cdcov_test = 48 * n2 + if (replicates > 0) 16 * n2 + 4 * as.double(n) * replicates else 0)
}

# Bytes of memory the system can still give this process: the physical
# memory available plus free swap, and no more than the process's address
# space limit (ulimit -v) leaves; NA where none of that is known.
available_memory_bytes <- function() {
  read <- function(path) {
    tryCatch(suppressWarnings(readLines(path, n = 60L)), error = function(e) character(0))
  }
  kilobytes <- function(lines, name) {
    line <- grep(paste0("^", name, ":"), lines, value = TRUE)
    if (length(line) != 1L) return(NA_real_)
    1024 * as.numeric(sub("^[^:]+:\\s*([0-9]+).*$", "\\1", line))
  }
  meminfo <- read("/proc/meminfo")
  available <- kilobytes(meminfo, "MemAvailable") + kilobytes(meminfo, "SwapFree")
  limit_line <- grep("^Max address space", read("/proc/self/limits"), value = TRUE)
  limit <- suppressWarnings(as.numeric(sub("^Max address space\\s+([^ ]+).*$", "\\1", limit_line)))
  if (length(limit) == 1L && is.finite(limit)) {
    left <- limit - kilobytes(read("/proc/self/status"), "VmSize")
    available <- if (is.na(available)) left else min(available, left)
  }
  available
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1000))))
  paste(format(bytes / 1000^power, digits = 3), units[power + 1])
}

memory_error <- function(what, n, needed, detail, call) {
  stop(errorCondition(sprintf(paste0(
    "%s() needs about %s of memory for n = %s observations (a few n-by-n ",
    "matrices of doubles; it grows as n^2), %s; use fewer observations"),
    what, format_bytes(needed), format(n, big.mark = ","), detail),
    class = c("tavik_memory_error", "tavik_error"), call = call))
}

# Evaluates `expr`, a native call of `what` ("cdcor" or "cdcov_test") on n
# observations, for the user's `call`.
with_memory_check <- function(expr, what, n, replicates, call) {
  needed <- native_memory_bytes(n, what, replicates)
  available <- available_memory_bytes()
  if (!is.na(available) && needed > available) {
    memory_error(what, n, needed, sprintf("but only about %s are available",
                                          format_bytes(available)), call)
  }
  tryCatch(expr,
    "std::bad_alloc" = function(e) {
      memory_error(what, n, needed, "and the system could not provide it", call)
    },
    "std::length_error" = function(e) {
      memory_error(what, n, needed, "more than one array can hold", call)
    })
}
