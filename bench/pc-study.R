# Causal discovery with cdcov_citest: pcalg::pc() on simulated data from two
# nonlinear DAGs, and the errors of the skeleton it finds (edges missed and
# edges added) against the true one. Prints one line per DAG and data set,
# and the totals; run it with each build to compare them:
#
#   R_LIBS=<library with the build> Rscript bench/pc-study.R [n=200] [sets=3]
#     [adjust=regression] [threads=2]
#
# adjust = "none" runs the kernel test (the default before the test on
# regression residuals), adjust = "regression" the default.
suppressPackageStartupMessages({
  library(tavik)
  library(pcalg)
})
args <- list(n = "200", sets = "3", alpha = "0.05", adjust = "regression", threads = "2")
for (a in commandArgs(TRUE)) {
  kv <- strsplit(a, "=", fixed = TRUE)[[1L]]
  args[[kv[1L]]] <- kv[2L]
}
n <- as.integer(args$n)
sets <- as.integer(args$sets)
alpha <- as.numeric(args$alpha)
settings <- list(adjust = args$adjust, threads = as.integer(args$threads))

# Each DAG: a function of n that returns the data (columns in causal order)
# and the true skeleton as an adjacency matrix.
edges_matrix <- function(names, edges) {
  m <- matrix(0L, length(names), length(names), dimnames = list(names, names))
  for (e in edges) m[e[1L], e[2L]] <- m[e[2L], e[1L]] <- 1L
  m
}
dags <- list(
  # Six variables: a chain with a collider and a fork, nonlinear links.
  six = function(n) {
    e <- function() stats::rnorm(n, sd = 0.4)
    a <- stats::rnorm(n)
    b <- sin(1.5 * a) + e()
    c <- a^2 / 2 + e()
    d <- tanh(2 * b) + cos(c) + e()
    f <- d^2 / 2 + e()
    g <- abs(c) + e()
    list(data = data.frame(a, b, c, d, f, g),
         skeleton = edges_matrix(c("a", "b", "c", "d", "f", "g"),
                                 list(c("a", "b"), c("a", "c"), c("b", "d"), c("c", "d"),
                                      c("d", "f"), c("c", "g"))))
  },
  # Eight variables: two roots, a collider of three parents, a long chain.
  eight = function(n) {
    e <- function() stats::rnorm(n, sd = 0.4)
    r1 <- stats::rnorm(n)
    r2 <- stats::runif(n, -2, 2)
    m1 <- exp(-r1^2) * 2 + e()
    m2 <- sin(r2) + e()
    m3 <- r1 * r2 / 2 + e()
    k <- m1 + m2^2 - tanh(m3) + e()
    l <- cos(k) + e()
    o <- l^3 / 2 + e()
    list(data = data.frame(r1, r2, m1, m2, m3, k, l, o),
         skeleton = edges_matrix(c("r1", "r2", "m1", "m2", "m3", "k", "l", "o"),
                                 list(c("r1", "m1"), c("r2", "m2"), c("r1", "m3"), c("r2", "m3"),
                                      c("m1", "k"), c("m2", "k"), c("m3", "k"), c("k", "l"),
                                      c("l", "o"))))
  })

totals <- list()
for (name in names(dags)) {
  for (s in seq_len(sets)) {
    set.seed(1000 * s + nchar(name))
    dag <- dags[[name]](n)
    started <- Sys.time()
    fit <- suppressWarnings(pc(suffStat = c(list(data = dag$data), settings), indepTest = cdcov_citest,
                               alpha = alpha, labels = names(dag$data)))
    seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    found <- methods::as(fit@graph, "matrix")
    found <- (found + t(found) > 0) * 1L
    truth <- dag$skeleton
    missed <- sum(truth == 1L & found == 0L) / 2
    added <- sum(truth == 0L & found == 1L) / 2
    cat(sprintf("%-6s set %d: %d edges missed, %d added, %.1f s\n", name, s, missed, added, seconds))
    totals[[name]] <- rbind(totals[[name]], c(missed = missed, added = added, seconds = seconds))
  }
}
for (name in names(totals)) {
  t <- colSums(totals[[name]])
  cat(sprintf("%-6s total over %d sets: %d missed, %d added (of %d true edges each), %.0f s\n",
              name, sets, as.integer(t[["missed"]]), as.integer(t[["added"]]),
              sum(dags[[name]](10)$skeleton) / 2, t[["seconds"]]))
}
