#!/usr/bin/env bash
# Installs what building and testing tavik needs and the machine lacks:
# Rcpp (build and run time), testthat (tests), the suggested packages whose
# code paths the tests run: callr (second R processes), data.table (OpenMP
# code of another package before a fork), future, future.apply, parallelly
# and progressr (batches of the bootstrap on several processes, the cores
# available, and progress) and pcalg (cdcov_citest in a PC run), and what
# builds the vignette: knitr, rmarkdown and pandoc. Debian's prebuilt
# r-cran-* packages are used where apt is available, CRAN otherwise. pcalg
# itself comes from CRAN, after its dependencies from Debian (r-bioc-graph
# and r-bioc-rbgl among them, which are Bioconductor packages that
# install.packages() does not find on CRAN).
# R packages named as arguments are installed too (tools/lint.sh: roxygen2
# lintr).
set -euo pipefail

apt_ok=false
if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then apt_ok=true; fi
apt_updated=false
apt_install() {
  $apt_ok || return 1
  export DEBIAN_FRONTEND=noninteractive
  if ! $apt_updated; then apt-get update -qq >/dev/null || return 1; apt_updated=true; fi
  apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
# The packages among the arguments that R cannot load, one per line.
not_installed() {
  Rscript -e 'for (p in commandArgs(TRUE)) if (!requireNamespace(p, quietly = TRUE)) cat(p, "\n")' \
    "$@" 2>/dev/null
}
from_cran() {
  Rscript -e "install.packages(c($(printf "'%s'," "$@" | sed 's/,$//')), repos = getOption('repos'))"
}

wanted=(Rcpp testthat callr data.table future future.apply parallelly progressr knitr rmarkdown pcalg "$@")
echo "dependencies: checking the R packages ${wanted[*]} and pandoc" >&2
started=$SECONDS
read -r -a missing <<<"$(not_installed "${wanted[@]}" | tr '\n' ' ')"
need_pcalg=false
for pkg in "${missing[@]}"; do [ "$pkg" = pcalg ] && need_pcalg=true; done
missing=("${missing[@]/pcalg/}")
read -r -a missing <<<"${missing[*]}"
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  debs=()
  for pkg in "${missing[@]}"; do debs+=("r-cran-$(echo "$pkg" | tr '[:upper:]' '[:lower:]')"); done
  if ! apt_install "${debs[@]}"; then
    $apt_ok && echo "apt-get could not install ${debs[*]}; trying CRAN" >&2
    from_cran "${missing[@]}"
  fi
fi

if ! command -v pandoc >/dev/null 2>&1; then
  echo "installing: pandoc (builds the vignette)" >&2
  apt_install pandoc || echo "cannot install pandoc here; the vignette cannot be built" >&2
fi

if $need_pcalg; then
  echo "installing: pcalg" >&2
  apt_install r-bioc-graph r-bioc-rbgl r-cran-igraph r-cran-robustbase r-cran-vcd \
    r-cran-bdsmatrix r-cran-sfsmisc r-cran-fastica r-cran-clue r-cran-bh \
    r-cran-rcpparmadillo r-cran-abind r-cran-corpcor r-cran-ggm ||
    echo "could not install pcalg's dependencies from Debian; trying CRAN alone" >&2
  from_cran pcalg
  [ -z "$(not_installed pcalg)" ] || { echo "pcalg could not be installed" >&2; exit 1; }
fi

if [ $((SECONDS - started)) -le 2 ]; then
  echo "dependencies: all present" >&2
else
  echo "dependencies: installed in $((SECONDS - started)) s" >&2
fi
