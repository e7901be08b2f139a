# What loading the package sets up: the tidy() methods for the generics
# package (R/tidy.R), which is only suggested, and the environment of hooks
# that the native code calls while it runs (R/native.R).

.onLoad <- function(libname, pkgname) {
  # tidy() methods where the generics package is (or will be) loaded
  # (R/tidy.R); generics is only suggested.
  s3_register("generics::tidy", "cdcor", tidy.cdcor)
  s3_register("generics::tidy", "cdcov_test", tidy.cdcov_test)
  # The environment whose hooks the native code calls while it runs.
  register_native_hooks(native_hooks)
}
