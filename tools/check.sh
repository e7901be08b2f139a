#!/usr/bin/env bash
# Builds the source tarball of tavik in a temporary directory and runs
# `R CMD check --as-cran` on it. Fails when the check reports an ERROR or a
# WARNING; prints every NOTE. Installs what is missing first: Rcpp and
# testthat (tools/install-deps.sh), checkbashisms (the check reads ./configure
# and ./cleanup with it), tidy (it validates the HTML help pages) and qpdf
# (it checks the size of the PDF files of the built vignette directory).
#
# The vignette (R Markdown, HTML) is built by R CMD build and checked; it
# needs knitr, rmarkdown, pandoc and pcalg (tools/install-deps.sh). Without
# LaTeX the PDF manual is not made (--no-manual).
#
# Offline parts of the CRAN checks: the check does not ask CRAN's servers
# about the package (_R_CHECK_CRAN_INCOMING_REMOTE_=false) nor a time server
# about the clock (_R_CHECK_SYSTEM_CLOCK_=false); the future-timestamp check
# itself still runs, against the machine's clock.
# shellcheck source=tools/common.sh
source "$(dirname "$0")/common.sh" || exit 1
install_deps

debs=()
command -v checkbashisms >/dev/null 2>&1 || debs+=(devscripts)
command -v tidy >/dev/null 2>&1 || debs+=(tidy)
command -v qpdf >/dev/null 2>&1 || debs+=(qpdf)
if [ ${#debs[@]} -gt 0 ]; then
  echo "installing: ${debs[*]}" >&2
  if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null &&
      apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null ||
      echo "could not install ${debs[*]}; the check will say what it missed" >&2
  else
    echo "cannot install ${debs[*]} here; the check will say what it missed" >&2
  fi
fi

make_work_dir
mkdir -p "$work/tavik"
bash "$root/tools/copy-sources.sh" "$work/tavik"

build_opts=()
check_opts=(--as-cran)
if ! command -v pdflatex >/dev/null 2>&1; then
  build_opts+=(--no-manual)
  check_opts+=(--no-manual)
fi

cd "$work"
R CMD build "${build_opts[@]}" tavik >build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls tavik_*.tar.gz)
echo "built $tarball"

export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=false
status=0
R CMD check "${check_opts[@]}" "$tarball" >check.log 2>&1 || status=$?
log=tavik.Rcheck/00check.log
if [ ! -f "$log" ]; then
  cat check.log
  exit 1
fi

# The full log, less the lines of checks that passed.
grep -v -E '\.\.\. (OK|NONE|SKIPPED)$' "$log" || true
# The test run's own summary (counts of passed, failed, skipped tests).
if [ -f tavik.Rcheck/tests/testthat.Rout ]; then
  grep -E '^\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' tavik.Rcheck/tests/testthat.Rout | tail -n 1 || true
fi
if [ -f tavik.Rcheck/tests/testthat.Rout.fail ]; then
  echo "---- tests/testthat.Rout.fail (last 60 lines) ----"
  tail -n 60 tavik.Rcheck/tests/testthat.Rout.fail
fi

echo "---- NOTEs ----"
# A NOTE is the "... NOTE" line and the indented lines after it.
awk '/\.\.\. (\[[^]]*\] )?NOTE$/ { show = 1; print; next }
     /^\* / { show = 0 }
     show { print }' "$log"

summary=$(grep -E '^Status:' "$log" || true)
echo "${summary:-no Status line in the check log}"
if [ "$status" -ne 0 ] || grep -q -E '\.\.\. (ERROR|WARNING)$' "$log" ||
  grep -q -E '^Status:.*(ERROR|WARNING)' "$log" || [ -z "$summary" ]; then
  echo "R CMD check failed" >&2
  exit 1
fi
