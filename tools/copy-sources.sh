#!/usr/bin/env bash
# Copies the package's sources into DEST, leaving out what a build makes
# (object files, the shared library, the Makevars that ./configure writes,
# check directories and tarballs), so that every build starts clean and none
# writes into the working tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=$1
mkdir -p "$dest"
tar -C "$root" --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' \
  --exclude='tavik_*.tar.gz' --exclude=src/Makevars -cf - . | tar -C "$dest" -xf -
