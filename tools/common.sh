# shellcheck shell=bash
# The preamble that the scripts of tools/, bench/ and tests/cpp/ share,
# sourced by them: bash's strict mode, `root` (the checkout this file is
# in, wherever the script is run from) and the steps that several of them
# take. Each function says what it leaves behind.
set -euo pipefail
# shellcheck disable=SC2034 # used by the scripts that source this file
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Installs what is missing (tools/install-deps.sh, with the same arguments).
# shellcheck disable=SC2120 # the arguments are optional
install_deps() {
  bash "$root/tools/install-deps.sh" "$@"
}

# Makes `work`, a private temporary directory that is removed when the
# script exits.
make_work_dir() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

# Builds tavik from a private copy of the sources ("$work/src",
# tools/copy-sources.sh) into the temporary library "$work/lib", with R CMD
# INSTALL's options given (e.g. --no-test-load), so that no build writes
# into the working tree. The log goes to "$work/install.log"; when the
# build fails it is shown and the status is 1, for the script to say what
# that means for it. Needs make_work_dir first.
# shellcheck disable=SC2120 # the options are optional
build_tavik() {
  mkdir -p "$work/lib" "$work/src"
  bash "$root/tools/copy-sources.sh" "$work/src" || return 1
  R CMD INSTALL "$@" --library="$work/lib" "$work/src" >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    return 1
  }
}
