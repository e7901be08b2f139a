# Second R processes, for what a test cannot do to its own session: a
# session whose address space is limited, a build with test hooks, an
# interrupt, a global environment with odd definitions.

# Runs fun(...) with `args` in a new R process that sees this process's
# libraries (first `libs`, if given) and its environment variables (plus
# `env`), and returns its value; an error in the process, or a run longer
# than `timeout` seconds, is an error here. `fun`, and every function among
# `args`, runs in the new process's global environment: it may use only base
# R, packages by `::`, and its arguments. Hand it helpers such as
# call_native() and limit_address_space() as arguments.
in_r_process <- function(fun, args = list(), libs = character(), env = character(), timeout = 600) {
  args <- lapply(args, function(a) if (is.function(a)) portable_function(a) else a)
  callr::r(fun, args = args, libpath = c(libs, .libPaths()), env = c(callr::rcmd_safe_env(), env),
           timeout = timeout)
}

# A copy of the function `f` whose environment is the global one, as callr
# makes of the function it runs: handed to another process, it takes nothing
# of this one's environments with it.
portable_function <- function(f) {
  environment(f) <- globalenv()
  f
}

# Limits the address space of the process that calls it to `headroom_mib`
# MiB above what it has mapped, so that an oversized request fails at once,
# whatever the machine's overcommit policy, and nothing it asks for can reach
# the machine's memory. Only the soft limit is set. TRUE when the limit is in
# force. For the process started by in_r_process().
limit_address_space <- function(headroom_mib) {
  status <- readLines("/proc/self/status")
  vm_kib <- as.numeric(gsub("[^0-9]", "", grep("^VmSize:", status, value = TRUE)))
  limit <- sprintf("%.0f", (vm_kib + headroom_mib * 1024) * 1024)
  rc <- system2("prlimit", c(paste0("--pid=", Sys.getpid()), paste0("--as=", limit, ":")))
  soft <- strsplit(grep("^Max address space", readLines("/proc/self/limits"), value = TRUE), " {2,}")[[1]][2]
  rc == 0 && identical(soft, limit)
}

# A suggested package that a test needs: tools/install-deps.sh installs it,
# so the test fails without it, and is skipped only where a check is told
# that suggested packages may be absent.
need_suggested <- function(package) {
  if (requireNamespace(package, quietly = TRUE)) return(invisible(TRUE))
  if (identical(Sys.getenv("_R_CHECK_FORCE_SUGGESTS_"), "false")) skip(paste(package, "is not installed"))
  fail(paste(package, "is not installed: run tools/install-deps.sh"))
}

skip_without_address_limit <- function() {
  skip_if_not(file.exists("/proc/self/status"), "needs Linux")
  skip_if(!nzchar(Sys.which("prlimit")), "needs prlimit")
}

# ---------------------------------------------------------------------------
# A build of the package with the test hooks (-DTAVIK_TEST_HOOKS).
# ---------------------------------------------------------------------------

# The package's sources next to the tests: the source tree for
# tools/run-tests.sh, the unpacked tarball under R CMD check.
package_source <- function() {
  for (dir in c(file.path("..", ".."), file.path("..", "..", "00_pkg_src", "tavik"))) {
    desc <- file.path(dir, "DESCRIPTION")
    if (file.exists(desc) && file.exists(file.path(dir, "src", "core", "parallel.h")) &&
        identical(unname(read.dcf(desc, "Package")[1, 1]), "tavik")) {
      return(normalizePath(dir))
    }
  }
  NULL
}

r_config <- function(name) {
  out <- callr::rcmd("config", name)
  if (out$status != 0) "" else trimws(out$stdout)
}

openmp_in_r <- function() {
  makeconf <- file.path(R.home("etc"), Sys.getenv("R_ARCH"), "Makeconf")
  if (!file.exists(makeconf)) return(FALSE)
  line <- grep("^SHLIB_OPENMP_CXXFLAGS *=", readLines(makeconf), value = TRUE)
  length(line) > 0 && nzchar(trimws(sub("^[^=]*=", "", line[1])))
}

# The temporary library holding the build with test hooks, made on first use
# and kept for the rest of the test run. The personal Makevars in force (the
# sanitizer flags of tools/sanitize.sh, say) apply to it as well. Skips the
# test where the sources or a compiler are missing.
hooked_library <- local({
  lib <- NULL
  function() {
    if (!is.null(lib)) return(lib)
    src <- package_source()
    if (is.null(src)) skip("the package's sources are not next to the tests")
    compiler <- strsplit(r_config("CXX17"), "[[:space:]]+")[[1]]
    if (length(compiler) == 0 || !nzchar(Sys.which(compiler[1]))) skip("no C++ compiler")
    work <- tempfile("tavik-hooked-")
    dir.create(file.path(work, "pkg"), recursive = TRUE)
    dir.create(file.path(work, "lib"))
    for (f in c("DESCRIPTION", "NAMESPACE", "R", "src", "configure", "cleanup")) {
      if (file.exists(file.path(src, f))) file.copy(file.path(src, f), file.path(work, "pkg"), recursive = TRUE)
    }
    unlink(c(Sys.glob(file.path(work, "pkg", "src", "*.o")), Sys.glob(file.path(work, "pkg", "src", "*.so")),
             file.path(work, "pkg", "src", "Makevars")))
    Sys.chmod(file.path(work, "pkg", c("configure", "cleanup")), "755")
    user_makevars <- Sys.getenv("R_MAKEVARS_USER", file.path(Sys.getenv("HOME"), ".R", "Makevars"))
    makevars <- c(if (file.exists(user_makevars)) readLines(user_makevars),
                  "CPPFLAGS += -DTAVIK_TEST_HOOKS")
    writeLines(makevars, file.path(work, "Makevars"))
    out <- callr::rcmd("INSTALL", c("--no-test-load", paste0("--library=", file.path(work, "lib")),
                                    file.path(work, "pkg")),
                       stderr = "2>&1",
                       env = c(callr::rcmd_safe_env(), R_MAKEVARS_USER = file.path(work, "Makevars"),
                               LD_PRELOAD = "", MAKEFLAGS = "-j2"))
    if (out$status != 0 || !grepl("-DTAVIK_TEST_HOOKS", out$stdout, fixed = TRUE)) {
      stop("the build with test hooks failed:\n", out$stdout)
    }
    lib <<- file.path(work, "lib")
    lib
  }
})
