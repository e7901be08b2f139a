#!/usr/bin/env bash
# Installs what building and testing tavik needs and the machine lacks:
# Rcpp (build and run time), testthat (tests), the suggested packages whose
# code paths the tests run: callr (second R processes), data.table (OpenMP
# code of another package before a fork), future, future.apply, parallelly
# and progressr (batches of the bootstrap on several processes, the cores
# available, and progress), generics (the tidy() methods) and pcalg
# (cdcov_citest in a PC run), and what
# builds the vignette: knitr, rmarkdown and pandoc. Debian's prebuilt
# r-cran-* packages are used where apt is available, CRAN otherwise. pcalg
# itself comes from CRAN, after its dependencies from Debian (r-bioc-graph
# and r-bioc-rbgl among them, which are Bioconductor packages that
# install.packages() does not find on CRAN).
# R packages named as arguments are installed too (tools/lint.sh: roxygen2
# lintr), and so is the command shellcheck when named, with apt.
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

# The arguments: R packages, and commands that only apt provides.
extra_packages=()
commands=(pandoc)
for arg in "$@"; do
  case $arg in
    shellcheck) commands+=("$arg") ;;
    *) extra_packages+=("$arg") ;;
  esac
done
wanted=(Rcpp testthat callr data.table future future.apply parallelly progressr generics knitr rmarkdown pcalg
  "${extra_packages[@]}")
echo "dependencies: checking the R packages ${wanted[*]} and ${commands[*]}" >&2
installed=false
read -r -a missing <<<"$(not_installed "${wanted[@]}" | tr '\n' ' ')"
need_pcalg=false
for pkg in "${missing[@]}"; do [ "$pkg" = pcalg ] && need_pcalg=true; done
missing=("${missing[@]/pcalg/}")
read -r -a missing <<<"${missing[*]}"
if [ ${#missing[@]} -gt 0 ]; then
  installed=true
  echo "installing: ${missing[*]}" >&2
  debs=()
  for pkg in "${missing[@]}"; do debs+=("r-cran-$(echo "$pkg" | tr '[:upper:]' '[:lower:]')"); done
  if ! apt_install "${debs[@]}"; then
    $apt_ok && echo "apt-get could not install ${debs[*]}; trying CRAN" >&2
    from_cran "${missing[@]}"
  fi
fi

for command in "${commands[@]}"; do
  if ! command -v "$command" >/dev/null 2>&1; then
    installed=true
    echo "installing: $command" >&2
    apt_install "$command" || echo "cannot install $command here" >&2
  fi
done

if $need_pcalg; then
  installed=true
  echo "installing: pcalg" >&2
  apt_install r-bioc-graph r-bioc-rbgl r-cran-igraph r-cran-robustbase r-cran-vcd \
    r-cran-bdsmatrix r-cran-sfsmisc r-cran-fastica r-cran-clue r-cran-bh \
    r-cran-rcpparmadillo r-cran-abind r-cran-corpcor r-cran-ggm ||
    echo "could not install pcalg's dependencies from Debian; trying CRAN alone" >&2
  from_cran pcalg
  [ -z "$(not_installed pcalg)" ] || { echo "pcalg could not be installed" >&2; exit 1; }
fi

if $installed; then
  echo "dependencies: installed in $SECONDS s" >&2
else
  echo "dependencies: all present" >&2
fi
