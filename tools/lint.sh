#!/usr/bin/env bash
# Checks the project's own rules; exits non-zero on any violation, after
# reporting them all:
#   1. src/core/ is free of R: it includes no R or Rcpp header (R.h,
#      Rinternals.h, Rmath.h, R_ext/..., Rcpp...), nor any file from outside
#      src/core/; the package's code never includes the reference loops,
#      and the kernel files include only one another;
#   2. OpenMP parallel regions are opened only by the team helper
#      (src/core/parallel.h) and by the references (src/core/reference/),
#      R's .Call only in R/native.R, and every name of DESIGN.md's walk of
#      one call exists;
#   3. man/ and NAMESPACE are what roxygen2 makes of the comments in R/: the
#      package is installed into a temporary library, roxygen2 is run on a
#      temporary copy of the sources, and the two are compared;
#   4. lintr, with the settings of .lintr, finds nothing in R/ and tests/.
#      Those settings leave out object_usage_linter, which cannot see
#      testthat's functions nor the test helpers; it is run on R/ alone,
#      against the installed package;
#   5. shellcheck finds nothing in the shell scripts (following the
#      tools/common.sh that they source);
#   6. the C++ lines changed since TAVIK_FORMAT_BASE (a commit; by default
#      HEAD, that is the changes not yet committed) are formatted as
#      .clang-format says (git clang-format --diff, .inc files included).
#      CI sets it to the commit before the last.
# Installs what it lacks first (tools/install-deps.sh): Rcpp, testthat,
# roxygen2, lintr and shellcheck.
# shellcheck source=tools/common.sh
source "$(dirname "$0")/common.sh" || exit 1
cd "$root"
failed=0
fail() {
  echo "lint: $*" >&2
  failed=1
}

# 1. No R in the core.
r_headers='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Rcpp[^>"]*|R|Rinternals|Rdefines|Rmath|Rversion|Rconfig|Rembedded|Rinterface|Rcpp/[^>"]*|R_ext/[^>"]*)(\.h)?[>"]'
if hits=$(grep -rnE "$r_headers" src/core); then
  fail "an R header is included in src/core/, which must stay free of R:"$'\n'"$hits"
fi
core=$(realpath src/core)
outside=""
while IFS=: read -r file line include; do
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$include")
  case $(realpath -m "$(dirname "$file")/$target") in
    "$core"/*) ;;
    *) outside+=$'\n'"$file:$line:$include" ;;
  esac
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src/core)
if [ -n "$outside" ]; then
  fail "src/core/ includes a file from outside it:$outside"
fi

# 2. Parallel regions only where the team helper and the references live.
if hits=$(grep -rnE 'omp[[:space:]]+parallel' src | grep -vE '^src/core/(parallel\.h|reference/[^/]+\.h):'); then
  fail "an OpenMP parallel region outside src/core/parallel.h and src/core/reference/ (use run_team):"$'\n'"$hits"
fi

# 1. (also) The includes inside the native library: the reference loops
# (src/core/reference/) only from the tests and the benchmark, never from
# the package's code; a kernel file (src/core/kernels/*.inc) only its
# siblings (or the width's operations and body that each_width.inc names),
# never a driver header.
if hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*/)?reference/' src | grep -v '^src/core/reference/'); then
  fail "the package's code includes the reference loops, which only the tests and the benchmark may:"$'\n'"$hits"
fi
if hits=$(grep -nE '^[[:space:]]*#[[:space:]]*include' src/core/kernels/*.inc |
  grep -vE '#[[:space:]]*include[[:space:]]+("[a-z0-9_]+\.inc"|TAVIK_WIDTH_OPS|TAVIK_WIDTH_BODY)[[:space:]]*$'); then
  fail "a kernel file includes something other than its siblings in src/core/kernels/:"$'\n'"$hits"
fi

# 2. (also) Every .Call of the R code in R/native.R, where the entry points'
# names meet the package's.
if hits=$(grep -nE '\.Call[[:space:]]*\(' R/*.R | grep -v '^R/native\.R:'); then
  fail "a .Call outside R/native.R (add a function there and call it):"$'\n'"$hits"
fi

# 2. (also) The walk of one call in DESIGN.md names only what exists: every
# name in backticks there that is a call (`name()`) or has a `_` or a `.`
# in it (files and expressions aside) is found, as written, in R/, src/ or
# tools/.
missing=""
# shellcheck disable=SC2016 # the backticks are markdown's, not the shell's
while IFS= read -r name; do
  grep -rqF -- "$name" R src tools || missing+=" $name"
done < <(awk '/^### The walk of one call/ { on = 1; next } on && /^##/ { exit } on' DESIGN.md |
  grep -oE '`[^`]+`' | tr -d '`' | sed -E 's/\(\)$//' |
  grep -E '^[A-Za-z_][A-Za-z0-9_.]*$' | grep -E '[_.]' | grep -vE '\.(R|h|inc|cpp|md|sh)$' | sort -u)
if [ -n "$missing" ]; then
  fail "DESIGN.md's walk of one call names what grep does not find in R/, src/ or tools/:$missing"
fi

# 3 and 4 need roxygen2, lintr and an installed copy of the package.
install_deps roxygen2 lintr shellcheck
make_work_dir
mkdir -p "$work/roxygen"
build_tavik --no-test-load || { fail "the package does not install"; exit 1; }
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"

# 3. man/ and NAMESPACE in sync with the roxygen comments.
bash tools/copy-sources.sh "$work/roxygen"
if ! (cd "$work/roxygen" &&
  Rscript -e 'roxygen2::roxygenise(load_code = roxygen2::load_installed)' >"$work/roxygen.log" 2>&1); then
  cat "$work/roxygen.log"
  fail "roxygen2 failed on the sources"
elif ! diff -ru man "$work/roxygen/man" >"$work/man.diff" ||
  ! diff -u NAMESPACE "$work/roxygen/NAMESPACE" >>"$work/man.diff"; then
  cat "$work/man.diff"
  fail "man/ or NAMESPACE differs from what roxygen2 $(Rscript -e 'cat(format(packageVersion("roxygen2")))')" \
    "makes of R/ (above: - as committed, + as made; DESCRIPTION names $(grep '^RoxygenNote' DESCRIPTION));" \
    "run Rscript -e 'roxygen2::roxygenise()' and commit the result"
fi

# 4. lintr.
if ! Rscript -e '
  lints <- c(lintr::lint_package(), lintr::lint_dir("R", linters = lintr::object_usage_linter()))
  if (length(lints) > 0) {
    print(lints)
    quit(status = 1)
  }' >"$work/lintr.log" 2>&1; then
  cat "$work/lintr.log"
  fail "lintr found the problems above"
fi

# 5. shellcheck.
if ! command -v shellcheck >/dev/null 2>&1; then
  fail "shellcheck is needed (Debian: apt-get install shellcheck)"
elif ! shellcheck -x tools/*.sh bench/*.sh tests/cpp/*.sh .ci/run configure configure.win cleanup cleanup.win >"$work/shellcheck.log" 2>&1; then
  cat "$work/shellcheck.log"
  fail "shellcheck found the problems above"
fi

# 6. The format of the changed C++ lines.
base=${TAVIK_FORMAT_BASE:-HEAD}
if ! command -v git-clang-format >/dev/null 2>&1 || ! command -v clang-format >/dev/null 2>&1; then
  fail "clang-format and git-clang-format are needed (Debian: apt-get install clang-format)"
elif git rev-parse --git-dir >/dev/null 2>&1; then
  # (The kernels' .inc files too, which git clang-format skips by default.)
  git clang-format --diff --extensions h,cpp,inc "$base" -- src tests/cpp bench >"$work/format.diff" 2>&1 || true
  if grep -q '^diff --git' "$work/format.diff"; then
    cat "$work/format.diff"
    fail "C++ lines changed since $base are not formatted as .clang-format says (run git clang-format $base)"
  fi
fi

# 7. The benchmark still compiles against the core it measures (it reaches
# into the kernels by name, and nothing else builds it).
# shellcheck disable=SC2046
if ! $(bash tests/cpp/flags.sh .) -fsyntax-only -iquote bench bench/benchmark.cpp >"$work/bench.log" 2>&1; then
  cat "$work/bench.log"
  fail "bench/benchmark.cpp does not compile against src/core"
fi

if [ "$failed" -ne 0 ]; then
  echo "lint: FAILED" >&2
  exit 1
fi
echo "lint: all checks passed"
