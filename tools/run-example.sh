#!/usr/bin/env bash
# Installs what is missing, builds tavik into a temporary library and runs
# the built-in example (tools/example.R). Its plots are written as PNG files
# to the directory given as the first argument, by default the current one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/install-deps.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lib" "$work/src"
bash "$root/tools/copy-sources.sh" "$work/src"
R CMD INSTALL --library="$work/lib" "$work/src" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}" Rscript "$root/tools/example.R" "$@"
