#!/usr/bin/env bash
# Runs bench/thread-cost.R on cores 0 and 1 while a spinner keeps core 1
# busy, as another R session or a browser would. Arguments go to the R script.
set -euo pipefail
cd "$(dirname "$0")/.."
taskset -c 1 sh -c 'while :; do :; done' &
spinner=$!
trap 'kill $spinner' EXIT
taskset -c 0,1 Rscript bench/thread-cost.R "$@"
