#!/usr/bin/env bash
# Builds bench/benchmark.cpp with the package's compiler flags and runs it;
# arguments go to the benchmark (see its header), e.g.
#   bash bench/run.sh --sizes 500,1000,2000 --threads 1,2
# shellcheck source=tools/common.sh
source "$(dirname "$0")/../tools/common.sh" || exit 1
make_work_dir
# shellcheck disable=SC2046
$(bash "$root/tests/cpp/flags.sh" "$root") -iquote "$root/bench" -o "$work/benchmark" "$root/bench/benchmark.cpp"
"$work/benchmark" "$@"
