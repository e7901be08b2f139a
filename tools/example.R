# The README's example on New York air quality, May to September 1973
# (the airquality data set of base R): does ozone depend on temperature once
# the wind speed is known? Prints both results and writes their plots to PNG
# files in the directory given as the first argument (default: the current
# directory).
library(tavik)

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else "."
if (!dir.exists(out_dir)) dir.create(out_dir, recursive = TRUE)
if (!capabilities("png")) stop("this build of R cannot write PNG files")

# Days without an ozone reading are left out.
aq <- airquality[!is.na(airquality$Ozone), ]

cat("> cdcor(aq$Ozone, aq$Temp, aq$Wind)   # how strongly, given the wind\n")
r <- cdcor(aq$Ozone, aq$Temp, aq$Wind)
print(r)

cat("\n> set.seed(1); cdcov_test(aq$Ozone, aq$Temp, aq$Wind)   # independent given the wind?\n")
set.seed(1)
res <- cdcov_test(aq$Ozone, aq$Temp, aq$Wind)
print(res)

files <- file.path(out_dir, c("tavik-cdcor.png", "tavik-cdcov-test.png"))
grDevices::png(files[1], width = 800, height = 550, res = 96)
plot(r)
invisible(grDevices::dev.off())
grDevices::png(files[2], width = 1100, height = 550, res = 96)
plot(res)
invisible(grDevices::dev.off())
cat("plots written to:", normalizePath(files), sep = "\n  ")
cat("\n")
