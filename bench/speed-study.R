# Figures for the unconditional test in O(n^2), early stopping inside one
# native call, and pc() with cdcov_citest, this build side by side with an
# older one. Prints figures; asserts nothing.
#
#   Rscript bench/speed-study.R NEW_LIB [OLD_LIB] [quick] [pc_n=N]
#
# NEW_LIB and OLD_LIB are libraries holding the tavik to measure and the one
# to compare with (for example a build of commit 1399369, before the
# unconditional case was O(n^2)); without OLD_LIB the comparison is left
# out. "quick" measures smaller problems (n = 5000 and the pc() run are
# left out, n = 1000 uses fewer replicates). Each build runs in a process of
# its own (callr), so both can be loaded in one run. "pc_n=N" runs the pc()
# comparison (also in a quick run) at n = N instead of 500.
args <- commandArgs(trailingOnly = TRUE)
new_lib <- if (length(args) >= 1L) args[[1L]] else stop("give the library of the build to measure")
old_lib <- if (length(args) >= 2L && args[[2L]] != "quick" && !startsWith(args[[2L]], "pc_n=")) {
  args[[2L]]
} else {
  NULL
}
quick <- "quick" %in% args
pc_arg <- grep("^pc_n=", args, value = TRUE)
pc_n <- if (length(pc_arg)) as.integer(sub("^pc_n=", "", pc_arg[[1L]])) else 500L

# Runs f(...) in a fresh R process whose library path starts with `lib`.
in_build <- function(lib, f, ...) {
  callr::r(f, args = list(...), libpath = c(lib, .libPaths()), show = FALSE)
}

cat(sprintf("tavik speed study, %s, %d cores seen, load average %s\n", format(Sys.time()),
            parallel::detectCores(), paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))

# --- 1. The unconditional test -------------------------------------------
independence_times <- function(n, replicates, threads, runs) {
  library(tavik)
  set.seed(1)
  x <- matrix(rnorm(2 * n), n)
  y <- x[, 1]^2 + rnorm(n)
  res <- NULL
  times <- replicate(runs, {
    set.seed(2)
    system.time(res <<- cdcov_test(x, y, replicates = replicates, threads = threads, progress = FALSE))[["elapsed"]]
  })
  list(median = stats::median(times), min = min(times), p = res$p.value, statistic = unname(res$statistic))
}

cat("\n1. cdcov_test(x, y) without z, 299 replicates, 2 threads (elapsed seconds)\n")
cat("   The reference: energy::dcov.test took 0.15 s at n = 500 on such a machine (the issue's figure;\n")
cat("   energy is not run here).\n")
sizes <- if (quick) 500L else c(500L, 5000L)
for (n in sizes) {
  runs <- if (n <= 500L) 7L else 1L
  new <- in_build(new_lib, independence_times, n = n, replicates = 299L, threads = 2L, runs = runs)
  cat(sprintf("   n = %5d  this build: median %.4f s (min %.4f, %d runs)", n, new$median, new$min, runs))
  if (n == 500L) cat(sprintf("; 0.15 s / median = %.1f", 0.15 / new$median))
  cat("\n")
  if (!is.null(old_lib) && n <= 500L) {
    old <- in_build(old_lib, independence_times, n = n, replicates = 299L, threads = 2L, runs = 1L)
    cat(sprintf("   n = %5d  old build:  %.3f s (1 run); old / new = %.0f\n", n, old$median,
                old$median / new$median))
  }
}

# --- 2. Early stopping in one call ---------------------------------------
early_stop <- function(n, replicates, alternative, threads) {
  library(tavik)
  set.seed(3)
  z <- rnorm(n)
  x <- sin(2 * z) + rnorm(n, sd = 0.5)
  y <- z^2 + rnorm(n, sd = 0.5) + if (alternative) 2 * x else 0
  one <- function(stop_after) {
    set.seed(4)
    t <- system.time(res <- cdcov_test(x, y, z, replicates = replicates, threads = threads,
                                       stop_after = stop_after, progress = FALSE))[["elapsed"]]
    c(time = t, used = res$replicates, p = res$p.value)
  }
  rbind(full = one(NULL), stopped = one(10L))
}

cat("\n2. Early stopping (stop_after = 10) in one call against the full run, with z, 2 threads\n")
for (n in c(300L, 1000L)) {
  replicates <- if (n <= 300L) 99L else if (quick) 9L else 29L
  for (alternative in c(FALSE, TRUE)) {
    r <- in_build(new_lib, early_stop, n = n, replicates = replicates, alternative = alternative,
                  threads = 2L)
    cat(sprintf("   n = %4d, %-11s full: %3d replicates %7.2f s (p = %.3f); stopped: %3d replicates %7.2f s (p = %.3f)\n",
                n, if (alternative) "alternative" else "null", as.integer(r["full", "used"]), r["full", "time"],
                r["full", "p"], as.integer(r["stopped", "used"]), r["stopped", "time"], r["stopped", "p"]))
  }
}

# x and y that depend on z, as n-by-1 matrices for the native calls.
native_problem <- function(n, seed) {
  set.seed(seed)
  z <- matrix(rnorm(n), n)
  list(x = matrix(sin(2 * z) + rnorm(n, sd = 0.5), n), y = matrix(z^2 + rnorm(n, sd = 0.5), n), z = z)
}

# --- 2a. Early stopping that needs every replicate ----------------------
# The one-call test with a stop_after that no replicate settles against the
# full test, as native calls (no bandwidth search, no estimate), the median
# of 7 runs each: the cost of stopping early where it cannot stop.
stop_overhead <- function(d, replicates, threads) {
  library(tavik)
  x <- d$x
  y <- d$y
  z <- d$z
  kc <- -0.5 / 0.3^2
  full <- function() {
    set.seed(4)
    tavik:::test_native(x, y, z, kc, replicates, threads, FALSE, FALSE, 1)
  }
  stopping <- function() {
    set.seed(4)
    tavik:::test_native_replicates(x, y, z, kc, replicates, threads, FALSE, FALSE, 1, replicates + 1L, TRUE)
  }
  stopifnot(identical(full()$bootstrap, stopping()$bootstrap))
  timed <- function(f) stats::median(replicate(7, system.time(f())[["elapsed"]]))
  c(full = timed(full), stopping = timed(stopping))
}

cat("\n2a. One call with early stopping where every replicate is needed, against the full run (native, median of 7)\n")
for (n in c(300L, 1000L)) {
  replicates <- if (n <= 300L) 99L else 9L
  r <- in_build(new_lib, stop_overhead, d = native_problem(n, 3), replicates = replicates, threads = 2L)
  cat(sprintf("   n = %4d, %2d replicates, 2 threads: full %.3f s, with early stopping %.3f s (ratio %.3f)\n",
              n, replicates, r[["full"]], r[["stopping"]], r[["stopping"]] / r[["full"]]))
}

# --- 2b. What a batch costs beyond its replicates ------------------------
# A batch after the first computes the distances, the kernel weights and the
# Y-side products that its replicates share; the first batch also computes
# the observed statistic. Overhead = time of a batch of 0 replicates, in
# replicates' worth (the time per replicate from a batch of `k`).
batch_overhead <- function(d, k, threads) {
  library(tavik)
  x <- d$x
  y <- d$y
  z <- d$z
  h <- 0.5
  kc <- -0.5 / h^2
  native <- tavik:::test_native_replicates
  timed <- function(size, observed, runs) {
    stats::median(replicate(runs, system.time(
      native(x, y, z, kc, as.integer(size), as.integer(threads), FALSE, FALSE, 1, 0L, observed)
    )[["elapsed"]]))
  }
  later <- timed(0, FALSE, 5)
  first <- timed(0, TRUE, 5)
  per_replicate <- (timed(k, FALSE, 3) - later) / k
  c(later = later, first = first, per_replicate = per_replicate)
}

cat("\n2b. Per-batch overhead (a batch of 0 replicates), with z, 2 threads, in replicates' worth\n")
for (n in c(300L, 1000L)) {
  r <- in_build(new_lib, batch_overhead, d = native_problem(n, 7), k = if (n <= 300L) 40L else 8L, threads = 2L)
  cat(sprintf("   n = %4d  replicate %.4f s; later batches %.4f s (%.2f replicates); first batch %.4f s (%.2f replicates)\n",
              n, r[["per_replicate"]], r[["later"]], r[["later"]] / r[["per_replicate"]], r[["first"]],
              r[["first"]] / r[["per_replicate"]]))
}

# --- 3. pc() with cdcov_citest -------------------------------------------
pc_run <- function(n) {
  library(tavik)
  set.seed(5)
  x1 <- rnorm(n)
  x2 <- x1^2 + rnorm(n, sd = 0.5)
  x3 <- sin(2 * x1) + rnorm(n, sd = 0.3)
  x4 <- x2 * x3 + rnorm(n, sd = 0.5)
  x5 <- cos(x4) + rnorm(n, sd = 0.3)
  x6 <- rnorm(n)
  d <- data.frame(x1, x2, x3, x4, x5, x6)
  tests <- 0L
  counting <- function(x, y, S, suffStat) {
    tests <<- tests + 1L
    cdcov_citest(x, y, S, suffStat)
  }
  set.seed(6)
  t <- system.time(fit <- pcalg::pc(list(data = d), counting, alpha = 0.05, labels = names(d)))[["elapsed"]]
  m <- methods::as(fit@graph, "matrix")
  m <- (m + t(m)) > 0
  w <- which(upper.tri(m) & m, arr.ind = TRUE)
  list(time = t, tests = tests, skeleton = sort(paste(colnames(m)[w[, 1]], colnames(m)[w[, 2]], sep = "-")))
}

if (!quick || length(pc_arg)) {
  cat(sprintf("\n3. pcalg::pc() with cdcov_citest (default settings), 6 variables, n = %d\n", pc_n))
  cat("   true skeleton: x1-x2 x1-x3 x2-x4 x3-x4 x4-x5 (x6 isolated)\n")
  new <- in_build(new_lib, pc_run, n = pc_n)
  cat(sprintf("   this build: %.1f s, %d tests, skeleton %s\n", new$time, new$tests,
              paste(new$skeleton, collapse = " ")))
  if (!is.null(old_lib)) {
    old <- in_build(old_lib, pc_run, n = pc_n)
    cat(sprintf("   old build:  %.1f s, %d tests, skeleton %s\n", old$time, old$tests,
                paste(old$skeleton, collapse = " ")))
    cat(sprintf("   old / new = %.1f; same skeleton: %s\n", old$time / new$time,
                identical(old$skeleton, new$skeleton)))
  }
}
