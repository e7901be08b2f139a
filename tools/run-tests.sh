#!/usr/bin/env bash
# Installs what is missing, builds tavik into a temporary library from a
# private copy of the sources, and runs the test suite. The last line reads
# "N passed, N failed, N skipped".
# Each step says what it does before it starts.
# shellcheck source=tools/common.sh
source "$(dirname "$0")/common.sh" || exit 1
echo "run-tests: 1/4 dependencies (tools/install-deps.sh)"
install_deps

make_work_dir
echo "run-tests: 2/4 building and installing tavik into a temporary library (about half a minute)"
build_start=$SECONDS
build_tavik --no-test-load || { echo "0 passed, 1 failed"; exit 1; }
echo "run-tests: built in $((SECONDS - build_start)) s"

# C++ step: every kernel set against the literal loops, and no fused
# multiply-add in the built library (tests/cpp/run.sh). Its counts join the
# totals of the R tests; a failure stops here.
echo "run-tests: 3/4 C++ tests (tests/cpp): every kernel set against the literal loops, no fused multiply-add"
# Its lines are shown as they come (the compile takes a while).
set +e
bash "$root/tests/cpp/run.sh" "$work/src" "$work/lib/tavik/libs/tavik.so" 2>&1 | tee "$work/cpp.log" |
  grep --line-buffered -vE '^[0-9]+ passed, [0-9]+ failed$'
cpp_status=${PIPESTATUS[0]}
set -e
if [ "$cpp_status" != 0 ]; then
  counts=$(tail -n 1 "$work/cpp.log")
  [[ $counts =~ ^[0-9]+\ passed,\ [0-9]+\ failed$ ]] || counts="0 passed, 1 failed"
  echo "$counts, 0 skipped"; exit 1
fi
export TAVIK_CPP_PASSED
TAVIK_CPP_PASSED=$(tail -n 1 "$work/cpp.log" | cut -d' ' -f1)
echo "run-tests: C++ tests: $(tail -n 1 "$work/cpp.log")"

# The R tests. Their output, stdout and stderr together, must end with the
# summary line: anything after it comes from R's exit, such as warnings left
# over or the parallel package failing to end children that a test left
# behind, and fails the run (with the summary repeated, one more failed).
cd "$root/tests/testthat"
files=(test-*.R)
echo "run-tests: 4/4 R tests: ${#files[@]} files in tests/testthat, one line per file, a dot per passed expectation (a few minutes)"
export TAVIK_SECONDS_BEFORE_R=$SECONDS
status=0
# shellcheck disable=SC2016 # R code, expanded by R, not by the shell
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript -e '
  suppressPackageStartupMessages(library(testthat))
  started <- Sys.time()
  results <- as.data.frame(test_dir(".", package = "tavik", load_package = "installed",
                                    reporter = "summary", stop_on_failure = FALSE))
  passed  <- sum(results$passed) + as.integer(Sys.getenv("TAVIK_CPP_PASSED", "0"))
  failed  <- sum(results$failed) + sum(results$error)
  skipped <- sum(results$skipped)
  r_seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  total <- as.numeric(Sys.getenv("TAVIK_SECONDS_BEFORE_R")) + r_seconds
  cat(sprintf("run-tests: %s in %.0f s (R tests %.0f s); C++ and R tests together:\n",
              if (failed > 0) "FAILED" else "all passed", total, r_seconds))
  cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
  quit(status = if (failed > 0) 1 else 0)
' 2>&1 | tee "$work/tests.log" || status=$?
summary='^([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped$'
last=$(tail -n 1 "$work/tests.log")
if [[ ! $last =~ $summary ]]; then
  counts=$(grep -E "$summary" "$work/tests.log" | tail -n 1 || true)
  echo "run-tests: the output goes on after the summary line (above): a test leaves something behind"
  if [[ $counts =~ $summary ]]; then
    echo "${BASH_REMATCH[1]} passed, $((BASH_REMATCH[2] + 1)) failed, ${BASH_REMATCH[3]} skipped"
  else
    echo "0 passed, 1 failed, 0 skipped"
  fi
  exit 1
fi
exit "$status"
