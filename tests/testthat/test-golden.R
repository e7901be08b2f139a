# Recorded results, bit for bit, at one and two threads (helper-golden.R).

test_that("fixed problems give the recorded results, bit for bit, at every thread count", {
  skip_if_not_installed("future")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  recorded <- readRDS(test_path("golden", "results.rds"))
  for (threads in c(1L, 2L)) {
    got <- golden_results(threads)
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
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  recorded <- readRDS(test_path("golden", "default-paths.rds"))
  for (threads in c(1L, 2L)) {
    got <- default_path_results(threads)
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
