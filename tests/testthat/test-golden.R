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
