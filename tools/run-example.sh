#!/usr/bin/env bash
# Installs what is missing, builds tavik into a temporary library and runs
# the built-in example (tools/example.R). Its plots are written as PNG files
# to the directory given as the first argument, by default the current one.
# Each step says what it does; the last line says where the plots are.
# shellcheck source=tools/common.sh
source "$(dirname "$0")/common.sh" || exit 1
echo "run-example: 1/3 dependencies (tools/install-deps.sh)"
install_deps

make_work_dir
echo "run-example: 2/3 building and installing tavik into a temporary library (about half a minute)"
start=$SECONDS
build_tavik || { echo "run-example: the build failed (log above)"; exit 1; }
echo "run-example: built in $((SECONDS - start)) s"
echo "run-example: 3/3 the example (tools/example.R): cdcor() and cdcov_test() of ozone and temperature given wind, then their plots"
start=$SECONDS
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript "$root/tools/example.R" "$@"
echo "run-example: done; the example ran in $((SECONDS - start)) s"
