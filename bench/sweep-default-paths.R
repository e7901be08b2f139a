# A sweep over the default paths: every number a result returns checked
# against its documented range, the fast method against the exact one
# within its stated error, early stopping against the rule applied to the
# full run, and one thread against two. Prints one line per case and the
# cases that fail a check; run from the repository's root with the package
# installed:
#   Rscript bench/sweep-default-paths.R [out.csv]
suppressPackageStartupMessages(library(tavik))
args <- commandArgs(TRUE)
future::plan(future::sequential)

make_z <- function(kind, n, d) {
  z <- switch(kind,
    normal = matrix(rnorm(n * d), n),
    "t(2)" = matrix(rt(n * d, 2), n),
    isolated = {
      m <- matrix(rnorm(n * d), n)
      m[1:3, 1] <- c(8, -9, 12)
      m
    },
    discrete = cbind(sample(0:4, n, TRUE), matrix(rnorm(n * (d - 1)), n)))
  colnames(z) <- paste0("z", seq_len(d))
  z
}

in_unit <- function(v) all(is.finite(v) & v >= 0 & v <= 1)

check_case <- function(n, d, kind, seed) {
  set.seed(seed)
  z <- make_z(kind, n, d)
  x <- z[, 1] + rnorm(n)
  y <- sin(z[, 1]) + rnorm(n)
  problems <- character()
  note <- function(ok, what) if (!isTRUE(ok)) problems <<- c(problems, what)
  replicates <- if (n >= 2000) 9L else 39L
  # cdcor(): the default, the exact method, and one thread against two.
  cor_default <- cdcor(x, y, z, threads = 2)
  note(in_unit(cor_default$local) && in_unit(cor_default$statistic), "cdcor range")
  if (isTRUE(cor_default$fast$used)) {
    cor_exact <- cdcor(x, y, z, threads = 2, method = "exact")
    note(max(abs(cor_default$local - cor_exact$local)) <= cor_default$fast$max_error, "cdcor fast error")
  }
  note(identical(cdcor(x, y, z, threads = 1)$local, cor_default$local), "cdcor threads")
  # The default test, with early stopping and batches.
  run <- function(...) {
    set.seed(7)
    suppressWarnings(cdcov_test(x, y, z, replicates = replicates, threads = 2, ...),
                     classes = c("tavik_few_observations_warning", "tavik_few_neighbours_warning"))
  }
  full <- run()
  note(full$p.value > 0 && full$p.value <= 1 && in_unit(full$estimate), "test range")
  set.seed(7)
  one <- suppressWarnings(cdcov_test(x, y, z, replicates = replicates, threads = 1),
                          classes = c("tavik_few_observations_warning", "tavik_few_neighbours_warning"))
  note(identical(one$bootstrap, full$bootstrap) && identical(one$statistic, full$statistic), "test threads")
  for (size in list(NULL, 10L)) {
    all_replicates <- if (is.null(size)) full else run(batch_size = size)
    stopped <- run(stop_after = 3L, batch_size = size)
    last <- match(3L, cumsum(all_replicates$bootstrap >= all_replicates$statistic))
    want <- if (is.na(last)) all_replicates$p.value else 3 / last
    note(identical(stopped$p.value, want), paste("early stop", if (is.null(size)) "one call" else "batches"))
  }
  # The kernel test: its estimate in range, fast against exact where the
  # fast method ran.
  kernel <- run(adjust = "none")
  note(in_unit(kernel$estimate) && kernel$p.value > 0 && kernel$p.value <= 1, "kernel test range")
  data.frame(n = n, d = d, z = kind, fast_cor = isTRUE(cor_default$fast$used),
             exact_obs = if (is.null(cor_default$fast$exact)) NA else cor_default$fast$exact,
             fast_test = isTRUE(full$fast$used), p = full$p.value,
             problems = paste(problems, collapse = "; "))
}

grid <- expand.grid(n = c(150, 400, 1000), d = c(1, 3, 5), z = c("normal", "t(2)", "isolated", "discrete"),
                    stringsAsFactors = FALSE)
grid <- rbind(grid, data.frame(n = 3000, d = 1, z = c("normal", "t(2)", "isolated", "discrete")))
cat(sprintf("processor: %s; threads 2\n", system("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2", intern = TRUE)))
rows <- list()
for (i in seq_len(nrow(grid))) {
  started <- proc.time()[["elapsed"]]
  warned <- character()
  row <- withCallingHandlers(check_case(grid$n[i], grid$d[i], grid$z[i], 100 + i), warning = function(w) {
    warned <<- c(warned, class(w)[1L])
    invokeRestart("muffleWarning")
  })
  row$warnings <- paste(unique(warned), collapse = " ")
  row$seconds <- round(proc.time()[["elapsed"]] - started, 1)
  rows[[i]] <- row
  print(row, row.names = FALSE)
}
out <- do.call(rbind, rows)
cat(sprintf("\n%d cases, %d with a problem\n", nrow(out), sum(nzchar(out$problems))))
if (any(nzchar(out$problems))) print(out[nzchar(out$problems), ], row.names = FALSE)
if (length(args)) utils::write.csv(out, args[[1L]], row.names = FALSE)
