#!/usr/bin/env bash
# Installs what building and testing tavik needs and the machine lacks:
# Rcpp (build and run time), testthat (tests), and the suggested packages
# whose code paths the tests run: future, future.apply, parallelly and
# progressr (batches of the bootstrap on several processes, and progress).
# Debian's prebuilt r-cran-* packages are used where apt is available, CRAN
# otherwise.
set -euo pipefail

missing=()
for pkg in Rcpp testthat future future.apply parallelly progressr; do
  Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1 || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
  debs=()
  for pkg in "${missing[@]}"; do debs+=("r-cran-$(echo "$pkg" | tr '[:upper:]' '[:lower:]')"); done
  export DEBIAN_FRONTEND=noninteractive
  if apt-get update -qq >/dev/null && apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null; then
    exit 0
  fi
  echo "apt-get could not install ${debs[*]}; trying CRAN" >&2
fi
Rscript -e "install.packages(c($(printf "'%s'," "${missing[@]}" | sed 's/,$//')), repos = getOption('repos'))"
