#!/usr/bin/env bash
# Prints the compiler and flags R uses for tavik's C++ sources (R's C++17
# compiler and flags, then src/Makevars as ./configure writes it from
# src/Makevars.in), so that the C++ test and the benchmark are built exactly
# as the package is. Usage: flags.sh [source tree, default: this checkout].
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
rhome=$(R RHOME)
share=$(Rscript -e 'cat(R.home("share"))')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
if [ -f "$root/src/Makevars.in" ]; then
  cp "$root/configure" "$work/"
  cp "$root/src/Makevars.in" "$work/src/"
  (cd "$work" && R_HOME="$rhome" sh ./configure >/dev/null)
else
  cp "$root/src/Makevars" "$work/src/"
fi
make -s R_HOME="$rhome" R_SHARE_DIR="$share" -f "$rhome/etc/Makeconf" -f "$work/src/Makevars" -f - print <<'MK'
print: ; @echo $(CXX17) $(CXX17STD) $(CXX17FLAGS) $(CXXPICFLAGS) $(PKG_CPPFLAGS) $(PKG_CXXFLAGS) $(PKG_LIBS)
MK
