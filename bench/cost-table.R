# The cost table of the README: how long cdcor() and cdcov_test() take at
# n = 500, 1000, 2000 and 5000, with one column of z and without z, with the
# package's defaults (the test: regression residuals, cross-validated
# bandwidths, 299 replicates, its estimate; both: the fast method from
# n = 150 on where it pays) and with method = "exact", on the given number
# of threads.
#
# A full test at n = 5000 takes too long to run here: there the test is timed
# with replicates = 0 (bandwidth search, statistic and estimate) and with a
# few replicates, and the 299-replicate figure is extrapolated from the cost
# per replicate; the table marks such figures with "*".
#
# Run: R_LIBS=<library with tavik> Rscript bench/cost-table.R [threads] [sizes]
#   e.g. Rscript bench/cost-table.R 2 500,1000,2000,5000
library(tavik)

args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) >= 1L) as.integer(args[[1L]]) else 2L
sizes <- if (length(args) >= 2L) as.integer(strsplit(args[[2L]], ",")[[1L]]) else
  c(500L, 1000L, 2000L, 5000L)
replicates <- 299L
# The largest n at which the whole test is run; above it, the cost of a
# replicate is measured on `probe` replicates and the rest extrapolated.
full_up_to <- 2000L
probe <- 19L

cpu <- if (file.exists("/proc/cpuinfo")) {
  model <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  if (length(model)) sub("^model name\\s*:\\s*", "", model[[1L]]) else "unknown"
} else {
  "unknown"
}
flags <- if (file.exists("/proc/cpuinfo")) {
  f <- grep("^flags", readLines("/proc/cpuinfo"), value = TRUE)
  if (length(f)) {
    have <- strsplit(sub("^flags\\s*:\\s*", "", f[[1L]]), " ")[[1L]]
    paste(intersect(c("avx2", "avx512f"), have), collapse = " ")
  } else ""
} else ""
cat(sprintf("processor: %s (%s), %d cores online; %d threads; R %s; tavik %s\n",
            cpu, flags, parallel::detectCores(), threads,
            paste(R.version$major, R.version$minor, sep = "."), utils::packageVersion("tavik")))
cat(sprintf("load average at start: %s\n\n",
            if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3],
                                                   collapse = " ") else "unknown"))

seconds <- function(expr) system.time(expr)[["elapsed"]]
# The median of `times` timings of f() (one for the slow ones).
timed <- function(f, times) stats::median(vapply(seq_len(times), function(i) seconds(f()), double(1)))

# The test's figures with `method` (the default "auto", or "exact"): the
# whole test, the time before the bootstrap and the cost of a replicate.
test_times <- function(x, y, z, n, method) {
  times <- if (n <= 1000L) 3L else 1L
  run <- function(r) function() cdcov_test(x, y, z, replicates = r, threads = threads, progress = FALSE,
                                           method = method)
  if (n <= full_up_to) {
    test <- timed(run(replicates), times)
    start <- timed(run(0), times)
    list(test = test, start = start, per_replicate = (test - start) / replicates, extrapolated = FALSE)
  } else {
    start <- timed(run(0), 1L)
    per_replicate <- (timed(run(probe), 1L) - start) / probe
    list(test = start + replicates * per_replicate, start = start, per_replicate = per_replicate,
         extrapolated = TRUE)
  }
}

rows <- list()
for (n in sizes) {
  set.seed(n)
  z <- rnorm(n)
  x <- sin(z) + rnorm(n, sd = 0.5)   # X and Y independent given Z
  y <- z^2 + rnorm(n, sd = 0.5)
  repeats <- if (n <= 2000L) 3L else 1L
  correlation <- timed(function() cdcor(x, y, z, threads = threads), repeats)
  correlation_exact <- timed(function() cdcor(x, y, z, threads = threads, method = "exact"), repeats)
  auto <- test_times(x, y, z, n, "auto")
  exact <- test_times(x, y, z, n, "exact")
  plain <- timed(function() cdcor(x, y, threads = threads), repeats)
  permutation <- timed(function() cdcov_test(x, y, replicates = replicates, threads = threads,
                                             progress = FALSE), repeats)
  rows[[length(rows) + 1L]] <- data.frame(n = n, cdcor = correlation, cdcor_exact = correlation_exact,
                                          test = auto$test, start = auto$start,
                                          per_replicate = auto$per_replicate, extrapolated = auto$extrapolated,
                                          test_exact = exact$test, start_exact = exact$start,
                                          per_replicate_exact = exact$per_replicate,
                                          extrapolated_exact = exact$extrapolated, cdcor_no_z = plain,
                                          test_no_z = permutation)
  cat(sprintf("n = %d done\n", n))
}
table <- do.call(rbind, rows)

format_seconds <- function(s) {
  if (s < 0.1) return(sprintf("%.2g s", s))
  if (s < 1) return(sprintf("%.2f s", s))
  if (s < 120) return(sprintf("%.1f s", s))
  sprintf("%.1f min", s / 60)
}
# One row per computation, one column per n; the rows without z last.
cat("\n")
cat("| | ", paste0("n = ", table$n, collapse = " | "), " |\n", sep = "")
cat("|---|", strrep("---|", nrow(table)), "\n", sep = "")
row <- function(label, values, marks = rep("", length(values))) {
  cat("| ", label, " | ", paste0(vapply(values, format_seconds, ""), marks, collapse = " | "), " |\n", sep = "")
}
row("`cdcor(x, y, z)`", table$cdcor)
row("`cdcor(x, y, z, method = \"exact\")`", table$cdcor_exact)
row(sprintf("`cdcov_test(x, y, z)`, %d replicates", replicates), table$test,
    ifelse(table$extrapolated, " *", ""))
row("of which before the bootstrap (bandwidth, regressions, statistic, estimate)", table$start)
row("one replicate", table$per_replicate)
row(sprintf("`cdcov_test(x, y, z, method = \"exact\")`, %d replicates", replicates), table$test_exact,
    ifelse(table$extrapolated_exact, " *", ""))
row("of which before the bootstrap", table$start_exact)
row("one replicate", table$per_replicate_exact)
row("`cdcor(x, y)`, no z", table$cdcor_no_z)
row(sprintf("`cdcov_test(x, y)`, no z, %d permutations", replicates), table$test_no_z)
if (any(table$extrapolated)) {
  cat(sprintf(paste0("\n* extrapolated: the test timed with 0 and with %d replicates, ",
                     "the time before the bootstrap plus %d times the cost of a replicate\n"),
              probe, replicates))
}
cat(sprintf(paste("\nOne column of z; the test with its defaults (regression residuals, cross-validated",
                  "bandwidths, estimate); %d threads.\n"), threads))
cat(sprintf("load average at the end: %s\n",
            if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3],
                                                   collapse = " ") else "unknown"))
