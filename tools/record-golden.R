# Records the results that tests/testthat/test-golden.R compares against.
# Run from the repository's root with the package installed:
#   Rscript tools/record-golden.R
# Only when a change of the results is intended, and say so in NEWS.
library(tavik)
future::plan(future::sequential)
source(file.path("tests", "testthat", "helper-golden.R"))
results <- golden_results(1L)
stopifnot(identical(results, golden_results(2L)))
saveRDS(results, file.path("tests", "testthat", "golden", "results.rds"), version = 2)
cat("recorded", sum(lengths(results)), "problems\n")
paths <- default_path_results(1L)
stopifnot(identical(paths, default_path_results(2L)))
saveRDS(paths, file.path("tests", "testthat", "golden", "default-paths.rds"), version = 2)
cat("recorded", sum(lengths(paths)), "default paths\n")
