# The native results must equal the literal reference bit for bit, for every
# thread count, across shapes, flags and degenerate values.

native_cdcor <- function(case, threads) {
  call_native("cdcor", case[names(case) != "label"], num_threads = threads)
}
native_test <- function(case, threads, num_bootstrap = 0L) {
  call_native("cdcov_test", case[names(case) != "label"], num_threads = threads, num_bootstrap = num_bootstrap)
}

make_case <- function(label, n, px = 2, py = 1, pz = 1, exponent = 1, kernel_scale = 1,
                      x_is_distance = FALSE, y_is_distance = FALSE, x = NULL, y = NULL, z = NULL) {
  if (is.null(x)) x <- sample_matrix(n, px)
  if (is.null(y)) y <- sample_matrix(n, py)
  if (is.null(z)) z <- sample_matrix(n, pz)
  list(label = label, x = x, y = y, z = z, exponent = exponent, kernel_scale = kernel_scale,
       x_is_distance = x_is_distance, y_is_distance = y_is_distance)
}

set.seed(20261216)
nonsymmetric <- matrix(abs(rnorm(36)), 6, 6)
diag(nonsymmetric) <- 5
tied <- sample_matrix(7, 2)
tied[5, ] <- tied[2, ]
special <- sample_matrix(6, 2)
special[2, 1] <- NaN
special_y <- sample_matrix(6, 1)
special_y[4, 1] <- Inf
far_z <- matrix(c(0, 100, 200, 300, 400), 5, 1)

cases <- list(
  make_case("n = 0", 0),
  make_case("n = 1", 1),
  make_case("n = 2", 2),
  make_case("n = 3", 3),
  make_case("n = 5, several columns", 5, px = 3, py = 2, pz = 2),
  make_case("n = 8", 8),
  make_case("n = 9, exponent 0.5", 9, exponent = 0.5),
  make_case("exponent 2 goes through pow", 7, exponent = 2,
            x = matrix(c(0, 4234134.9731234247, 1, 704693.08311863802, 3, 9, 2), 7, 1)),
  make_case("exponent 1.5, scale 0.3", 6, exponent = 1.5, kernel_scale = 0.3),
  make_case("no columns in x, exponent 0", 5, px = 0, exponent = 0),
  make_case("no columns in x and y, negative exponent", 4, px = 0, py = 0, exponent = -1),
  make_case("no columns in z", 5, pz = 0),
  make_case("kernel scale 0", 5, kernel_scale = 0),
  make_case("negative kernel scale", 6, kernel_scale = -2),
  make_case("far-apart z: off-diagonal weights underflow", 5, z = far_z),
  make_case("x as a non-symmetric distance matrix", 6, x = nonsymmetric, x_is_distance = TRUE,
            exponent = 2),
  make_case("both as distance matrices", 6, x = nonsymmetric, y = t(nonsymmetric),
            x_is_distance = TRUE, y_is_distance = TRUE),
  make_case("tied observations", 7, x = tied, z = tied[, 1, drop = FALSE]),
  make_case("constant x", 6, x = matrix(3, 6, 2)),
  make_case("NaN in x, Inf in y", 6, x = special, y = special_y),
  make_case("Inf in z", 5, z = matrix(c(0, Inf, 1, 2, -Inf), 5, 1)),
  make_case("NaN exponent", 4, exponent = NaN),
  # The distance and kernel weight matrices are computed in blocks of rows
  # (64) against packed panels of up to 32 rows, one pair per vector lane.
  make_case("wide samples across blocks of rows and panels", 70, px = 37, py = 5, pz = 3,
            exponent = 0.5),
  # Past the widest block of rows of any kernel set (120).
  make_case("n = 125, past the widest row block", 125, pz = 2)
)

test_that("the correlation matches the literal reference for every thread count", {
  for (case in cases) {
    expected <- ref_cdcor(case$x, case$y, case$z, case$kernel_scale, case$x_is_distance,
                          case$y_is_distance, case$exponent)
    for (threads in thread_counts) {
      got <- native_cdcor(case, threads)
      expect_identical(names(got), c("stat", "cdc"))
      expect_identical(got, expected, label = sprintf("%s, %d threads", case$label, threads))
    }
  }
})

test_that("the test statistic matches the literal reference for every thread count", {
  # n mod 4 = 1, 2, 3 and 0 exercise every size of the last block of rows.
  extra <- lapply(c(10, 11, 12, 13), function(n) make_case(sprintf("n = %d", n), n, px = 1))
  for (case in c(cases, extra)) {
    expected <- ref_cdcov_test(case$x, case$y, case$z, case$kernel_scale, 0, case$x_is_distance,
                               case$y_is_distance, case$exponent)
    for (threads in thread_counts) {
      got <- native_test(case, threads)
      expect_identical(names(got), c("stat", "cdc"))
      expect_identical(got, expected, label = sprintf("%s, %d threads", case$label, threads))
    }
  }
})

# The cases of finite data with a positive kernel scale, samples given as data.
finite_case <- function(case) {
  values <- c(case$x, case$y, case$z, case$exponent)
  all(is.finite(values)) && nrow(case$x) > 0 && case$kernel_scale > 0 && !case$x_is_distance &&
    !case$y_is_distance
}

test_that("the rounding bounds of the local values and the statistic follow their literal formula", {
  finite <- Filter(finite_case, cases)
  for (case in finite) {
    m <- ref_matrices(case$x, case$y, case$z, case$kernel_scale, FALSE, FALSE, case$exponent)
    want <- ref_statistic(m$dx, m$dy, m$k, m$d, ref_y_side(m$dy, m$k))
    for (threads in thread_counts) {
      got <- tavik:::test_native_replicates(case$x, case$y, case$z, case$kernel_scale, 0L, threads, FALSE, FALSE,
                                            case$exponent)
      label <- sprintf("%s, %d threads", case$label, threads)
      expect_identical(got$local_bound, want$cdc_bound, label = label)
      expect_identical(got$statistic_bound, want$stat_bound, label = label)
    }
  }
})

test_that("the bootstrap matches the literal reference for every thread count", {
  boot_cases <- list(cases[[4]], cases[[5]], cases[[6]], cases[[9]], cases[[13]], cases[[15]],
                     cases[[16]], cases[[18]], cases[[20]], make_case("n = 11", 11))
  for (case in boot_cases) {
    set.seed(7)
    expected <- ref_cdcov_test(case$x, case$y, case$z, case$kernel_scale, 5, case$x_is_distance,
                               case$y_is_distance, case$exponent)
    state_after <- .Random.seed
    for (threads in thread_counts) {
      set.seed(7)
      got <- native_test(case, threads, num_bootstrap = 5L)
      expect_identical(names(got), c("stat", "cdc", "boot"))
      expect_identical(got, expected, label = sprintf("%s, %d threads", case$label, threads))
      expect_identical(.Random.seed, state_after)
    }
  }
})

test_that("regions of little work run fewer threads, with the same bits", {
  expect_identical(tavik:::work_per_thread(), 0)
  old <- tavik:::work_per_thread(1e9)
  on.exit(tavik:::work_per_thread(old))
  case <- cases[[length(cases)]]
  for (threads in c(1L, 2L, 3L)) {
    set.seed(3)
    throttled <- native_test(case, threads, num_bootstrap = 4L)
    tavik:::work_per_thread(0)
    set.seed(3)
    expect_identical(native_test(case, threads, num_bootstrap = 4L), throttled)
    expect_identical(native_cdcor(case, threads), native_cdcor(case, 1L))
    tavik:::work_per_thread(1e9)
  }
})
