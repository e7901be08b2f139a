# Recorded results, bit for bit, at one and two threads (helper-golden.R).

# The recorded file `name` and, for each thread count, what the problems
# give now, under the sequential plan.
recorded_and_now <- function(name, results) {
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  list(recorded = readRDS(test_path("golden", name)), now = lapply(c(1L, 2L), results))
}

test_that("fixed problems give the recorded results, bit for bit, at every thread count", {
  skip_if_not_installed("future")
  runs <- recorded_and_now("results.rds", golden_results)
  recorded <- runs$recorded
  for (threads in c(1L, 2L)) {
    got <- runs$now[[threads]]
    for (kind in names(recorded)) {
      for (name in names(recorded[[kind]])) {
        expect_identical(got[[kind]][[name]], recorded[[kind]][[name]],
                         label = sprintf("%s '%s' at %d threads", kind, name, threads))
      }
    }
  }
})

test_that("the default paths give their recorded results at every thread count", {
  skip_if_not_installed("future")
  runs <- recorded_and_now("default-paths.rds", default_path_results)
  recorded <- runs$recorded
  for (threads in c(1L, 2L)) {
    got <- runs$now[[threads]]
    for (name in names(recorded$own)) {
      expect_identical(got$own[[name]], recorded$own[[name]], label = sprintf("'%s' at %d threads", name, threads))
    }
    for (name in names(recorded$regression)) {
      want <- recorded$regression[[name]]
      have <- got$regression[[name]]
      label <- sprintf("'%s' at %d threads", name, threads)
      for (field in c("statistic", "estimate", "local", "bootstrap", "shares")) {
        expect_equal(have[[field]], want[[field]], tolerance = default_paths_tolerance,
                     label = paste(label, field))
      }
      exact <- c("replicates", "fast", "after", "choices")
      expect_identical(have[exact], want[exact], label = label)
      expect_lte(abs(have$p.value - want$p.value), 1 / want$replicates + 1e-12, label = paste(label, "p-value"))
    }
  }
})
