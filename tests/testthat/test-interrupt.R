# A long call can be interrupted: the R process comes back from it with R's
# interrupt condition and goes on to the next call.

test_that("an interrupt stops a long call and the session goes on", {
  skip_on_os("windows")
  io <- tempfile("tavik-interrupt-")
  dir.create(io)
  pid_file <- file.path(io, "pid")
  out_file <- file.path(io, "out")
  script <- file.path(io, "child.R")
  writeLines(sprintf('
    library(tavik)
    set.seed(1)
    n <- 1200
    x <- matrix(rnorm(n), n)
    z <- matrix(rnorm(n), n)
    small <- x[1:40, , drop = FALSE]
    set.seed(5)
    expected <- tavik:::cdcov_test_native(small, small, small, 1, 3L, 2L, FALSE, FALSE, 1)
    writeLines(as.character(Sys.getpid()), %s)
    outcome <- function(expr) tryCatch({ force(expr); "finished" }, interrupt = function(e) "interrupted")
    first <- outcome(tavik:::cdcov_test_native(x, x, z, 1, 5000L, 2L, FALSE, FALSE, 1))
    set.seed(5)
    again <- tavik:::cdcov_test_native(small, small, small, 1, 3L, 2L, FALSE, FALSE, 1)
    writeLines(c(first, if (identical(again, expected)) "same" else "different"), %s)
  ', deparse(pid_file), deparse(out_file)), script)
  lib_path <- paste(.libPaths(), collapse = .Platform$path.sep)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), wait = FALSE,
          stdout = FALSE, stderr = FALSE, env = paste0("R_LIBS=", shQuote(lib_path)))
  wait_for <- function(path, seconds) {
    deadline <- Sys.time() + seconds
    while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.1)
    file.exists(path)
  }
  expect_true(wait_for(pid_file, 120))
  Sys.sleep(0.5)
  pid <- as.integer(readLines(pid_file))
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  # The call runs for minutes without the interrupt.
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(out_file, 120))
  out <- readLines(out_file)
  expect_identical(out, c("interrupted", "same"))
})
