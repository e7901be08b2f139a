#' @rdname cdcov_test
#' @order 1
#' @export
cdcov_test <- function(x, ...) UseMethod("cdcov_test")

#' Test of conditional independence
#'
#' Tests whether X and Y are independent given Z. By default
#' (`adjust = "regression"`) what Z explains of X and of Y is taken out by
#' flexible regressions on the normal scores of Z, and the residuals are
#' tested with a local distance covariance whose null distribution comes
#' from permutations among observations close in Z; the answer is the same
#' whichever variable is `x`. `adjust = "none"` gives the kernel test: a
#' kernel-weighted conditional distance covariance with a local bootstrap
#' that resamples X (`x`, or the right side of `~` in `y ~ x | z`) from its
#' neighbours in Z. Without Z the test is a permutation test of
#' independence.
#'
#' @inheritParams cdcor
#' @param adjust `"regression"` (the default) for the test on regression
#'   residuals, `"none"` for the kernel test with its local bootstrap. See
#'   *The default: a test on regression residuals* in Details. Ignored
#'   without `z`.
#' @param method `"auto"` (the default), `"exact"` or `"fast"`, with `z`:
#'   the fast method replaces the statistic's kernel weights by a low-rank
#'   factorisation (see *Fast method* in Details), for large n; `"auto"`
#'   uses it from n = 150 on where it costs less than the exact
#'   computation. Without `z` the test costs O(n^2) either way and `method`
#'   is ignored.
#' @param bandwidth With `adjust = "regression"`: `NULL` or `"cv"` (the
#'   default) for the regressions' bandwidths chosen by cross-validation,
#'   `"rule"` for the normal-reference rule, or numbers (one, or one per
#'   column of `z`, by position or by name), all on the normal scores of z,
#'   whose spread is 1. With `adjust = "none"`:
#'   the bandwidth of the Gaussian kernel on `z`, one per
#'   column of `z`: `NULL` (the default) or `"cv"` for bandwidths chosen from
#'   the data by cross-validation of the conditional distribution of X given
#'   Z, `"rule"` for the undersmoothed normal-reference rule (the default of
#'   tavik 0.2.0), a single positive number for every column of `z`, or one
#'   positive number per column: in the order of the columns, or named by
#'   them, in which case every column is named once and no other name is
#'   allowed. `Inf` leaves a column out of the kernel. See *Bandwidth* in
#'   Details.
#' @param replicates The number of bootstrap replicates, a whole number >= 0.
#'   With 0, only the statistic and the local values are computed and the
#'   p-value is `NA`.
#' @param batch_size `NULL` (the default) to run all replicates in one native
#'   call on the session's random-number stream, or a whole number k >= 1 to
#'   run them in `ceiling(replicates / k)` batches of k (the last one holds
#'   the rest), each with its own random-number stream and each evaluated as
#'   a future of the \pkg{future} package where it is installed, on the
#'   processes or hosts that [future::plan()] names. See "Batches, several
#'   processes and hosts" below.
#' @param stop_after `NULL` (the default) to use every replicate, or a whole
#'   number h >= 1 to stop the bootstrap once h replicates have reached the
#'   observed statistic (Besag and Clifford's sequential p-value; see "Early
#'   stopping"). Without `batch_size`, this happens inside the one native
#'   call on the session's random-number stream.
#' @param progress `TRUE` to show the progress of a test that takes longer
#'   than about two seconds, `FALSE` for silence. By default only in an
#'   interactive session. See "Progress" below.
#'
#' @details
#' \subsection{The default: a test on regression residuals}{
#' X and Y are independent given Z exactly when they are independent given
#' any one-to-one transformation of each column of Z, and exactly when what
#' is left of each once a function of Z is taken out (and its spread
#' divided by another) is. The default test uses both facts:
#' \enumerate{
#'   \item each column of `z` is replaced by its normal scores
#'     `qnorm((rank - 1/2) / n)`, so heavy tails, skew and outliers in Z
#'     weigh no more than anything else;
#'   \item each of `x` and `y` (each column; a `dist` object through its
#'     classical scaling) is fitted on them by an additive model
#'     (\pkg{mgcv}'s smooths, with a linear term in each column of `z`
#'     whose tails reach beyond twice a normal sample's, whose extremes the
#'     smooths of its scores cannot follow), then a local linear regression
#'     of what is left (products and other interactions, bandwidths by
#'     cross-validation), then a regression tree of what is still left
#'     (steps, \pkg{rpart});
#'   \item the residuals are divided by their local spread and turned into
#'     normal scores;
#'   \item the statistic T is the mean over observations of the local
#'     distance covariance of the two sets of residuals (the local values
#'     below, every observation weighted alike), with a wide Gaussian
#'     kernel on the normal scores of z (twice the normal-reference rule),
#'     so that a dependence whose sign or kind changes with z is found;
#'   \item its null distribution comes from permutations of one set of
#'     residuals within blocks of at most 10 observations close in z (a k-d
#'     tree over the columns in which that variable still varies; where
#'     values of z tie, as in a factor, a block holds the whole group),
#'     chosen by a rule that does not depend on which variable is `x`.
#' }
#' The statistic, the estimate (the squared distance correlation of the
#' residuals) and the p-value for a given seed are therefore the same when
#' `x` and `y` swap, and the same for `x`, `-x`, `x` in other units and
#' `dist(x)` (the fits work in units of each variable's own spread, and the
#' rule never looks at signs). The fits draw no random numbers; the permutations are
#' drawn from R's stream, so [set.seed()] fixes the p-value for every
#' number of threads. The print says how much of each variable z explains
#' and where the permutations move.
#'
#' Which way works where was measured by simulation: heavy-tailed,
#' skewed, correlated and mixed discrete columns of z; noise whose spread
#' depends on z; x and y sharing products and steps of z; one relevant
#' column among many. Rejection rates of true null hypotheses at the 5%
#' level, with 200 data sets per cell, n = 200 and 99 replicates (the Monte
#' Carlo error of a rate near 0.05 is 0.015):
#' \tabular{lrrrr}{
#'   columns of z \tab 1 \tab 3 \tab 5 \tab 8 \cr
#'   heavy-tailed z (t, 3 df) \tab 0.07 \tab 0.05 \tab 0.08 \tab 0.085 \cr
#'   log-normal z \tab 0.07 \tab 0.05 \tab 0.07 \tab 0.05 \cr
#'   noise spread growing with |z1| \tab 0.08 \tab 0.035 \tab 0.07 \tab 0.095 \cr
#'   a shared step in z1 \tab 0.095 \tab 0.06 \tab 0.065 \tab 0.075 \cr
#'   a shared product z1 z2 and step in z3 \tab \tab 0.07 \tab 0.11 \tab 0.18 \cr
#'   columns correlated 0.9 \tab 0.065 \tab 0.075 \tab 0.055 \tab 0.09 \cr
#'   binary, count and normal columns \tab 0.06 \tab 0.045 \tab 0.035 \tab 0.055 \cr
#'   one relevant column \tab 0.045 \tab 0.075 \tab 0.05 \tab 0.065 \cr
#' }
#' and power, beside the generalised covariance measure (GCM, a test of the
#' correlation of additive-model residuals):
#' \tabular{lrrrr}{
#'   columns of z \tab 1 \tab 3 \tab 5 \tab 8 \cr
#'   linear (partial correlation 0.25) \tab 0.875 (0.97) \tab 0.825 (0.955) \tab 0.725 (0.88) \tab 0.67 (0.915) \cr
#'   only where z1 > 1 \tab 0.765 (0.475) \tab 0.61 (0.42) \tab 0.44 (0.385) \tab 0.47 (0.46) \cr
#'   through the spread \tab 0.78 (0.055) \tab 0.695 (0.065) \tab 0.61 (0.05) \tab 0.575 (0.06) \cr
#'   sign changing with z1 \tab 1.00 (0.07) \tab 0.955 (0.04) \tab 0.825 (0.075) \tab 0.64 (0.045) \cr
#' }
#' (GCM in parentheses.) GCM is the more powerful against purely linear
#' dependence in additive models, which it is built for; it has no power
#' against dependence through the spread or of changing sign, and rejects
#' a shared step nearly every time. The regression's error that remains is
#' what can still hold the level back: where x and y share a structure of
#' several columns of z that the fits miss (the product and step above,
#' with five or eight columns), the permutations do not reproduce it and
#' the test rejects too often.
#'
#' Where the study found the level out of reach, the test says so with a
#' warning of class `tavik_few_observations_warning`: with fewer than 60
#' observations for each column of `z` that varies, and with fewer than 80
#' where z acts on both variables through interactions of its columns (the
#' local and tree stages explain at least a quarter of each beyond the
#' additive fit; the shares are the result's `regression$x$interactions`
#' and `regression$y$interactions`). The study exceeded the level there: a
#' shared step at n = 50 with one column, a shared product and step at
#' n = 100 with two columns, 300 with five and 500 with eight. It held the
#' level in every model with 67 or more observations per column, and at 60
#' to 62 per column wherever the columns act additively. The warning rests
#' on counts and on the fits, not on the test's outcome, so it also comes
#' where a given data set is fine.
#' }
#'
#' \subsection{The statistic of the kernel test}{
#' At each observation a, the local value is the conditional distance
#' covariance of X and Y given \eqn{Z = z_a}{Z = z_a}: with the weights
#' \eqn{w_j}{w[j]} and the double-centred distances A and B of [cdcor()]
#' (whose Details also describe the kernel and the `exponent`),
#' \deqn{\mathrm{cdcov}_a = \sum_{j,k} w_j w_k A_{jk} B_{jk},}{cdcov_a = sum
#'   w[j] w[k] A[j,k] B[j,k],}
#' the numerator of the local conditional distance correlation. It is 0 in
#' the limit when X and Y are independent given Z (and exponent < 2). The
#' test statistic weights these by the kernel density estimate
#' \eqn{\hat f(z_a) = \sum_j K(z_a, z_j) / n}{f(z_a) = sum_j K(z_a, z_j) /
#' n} of Z:
#' \deqn{T = \frac{1}{n} \sum_{a=1}^n 12 \, \hat f(z_a)^4 \,
#'   \mathrm{cdcov}_a.}{T = (1/n) sum_a 12 f(z_a)^4 cdcov_a.}
#' Large values speak against conditional independence. Unlike the local
#' values, T depends on the scale of Z through \eqn{\hat f}{f}.
#' }
#'
#' \subsection{The local bootstrap of the kernel test}{
#' Each replicate keeps Y and Z and replaces, for every observation v, its X
#' by the X of an observation j drawn with probability
#' \eqn{K(z_v, z_j) / \sum_l K(z_v, z_l)}{K(z_v, z_j) / sum_l K(z_v, z_l)}:
#' X is drawn from its estimated distribution given \eqn{Z = z_v}{Z = z_v},
#' independently of Y, which mimics conditional independence while keeping
#' the dependence of X and of Y on Z. The statistic of each replicate is
#' computed as T is, and the p-value is
#' \deqn{p = \frac{1 + \#\{r : T^*_r \ge T\}}{1 + R}}{p = (1 + #{r : T*_r >=
#'   T}) / (1 + R)}
#' for R `replicates` \eqn{T^*_r}{T*_r}. It is never below 1 / (1 + R), so
#' R sets the smallest p-value that can be reported. The draws use R's
#' random number generator: call [set.seed()] first for a reproducible
#' p-value; the result is then the same for every number of `threads`.
#' }
#'
#' \subsection{Bandwidth of the kernel test}{
#' The local bootstrap is valid when its draws of X follow the conditional
#' distribution of X given Z, so by default the bandwidths are chosen for
#' that: by leave-one-out likelihood cross-validation of the kernel estimate
#' of the conditional density of X given Z (Hall, Racine and Li, 2004), which
#' picks the bandwidths under which the kernel-weighted neighbours of each
#' observation predict its X best. Each column of `z` gets its own bandwidth;
#' a column that does not help to predict X (pure noise, or a constant) gets
#' an infinite one and drops out of the kernel. The search is deterministic
#' (it draws no random numbers), costs a few dozen passes over the pairs of
#' observations (far less than the test), and works alike for data and
#' `dist` objects in `x`. The test then uses 0.6 times the cross-validated
#' bandwidths: the smoothing over z leaves a dependence of X and Y through Z
#' within each kernel window that the bootstrap reproduces only in part, so
#' the test needs a little less smoothing than the estimate.
#'
#' A simulation study (200 observations, 100 data sets per cell, 199
#' replicates; X and Y nonlinear in standard normal columns of z) gave these rejection rates at the 5%
#' level, with those of the rule of tavik 0.2.0 in parentheses (the Monte
#' Carlo standard error of a rate near 0.05 is 0.022). With five columns
#' that all act on X and Y, no bandwidth made the test valid at this n, and
#' the test warns (below):
#' \tabular{lrrrr}{
#'   columns of z \tab 1 \tab 2 \tab 3 \tab 5 \cr
#'   null, X and Y depend on every column \tab 0.04 (0.02) \tab 0.04 (0.05) \tab 0.04 (0.16) \tab 0.18 (0.32) \cr
#'   null, only the first column matters \tab 0.04 (0.04) \tab 0.07 (0.02) \tab 0.00 (0.12) \tab 0.05 (0.31) \cr
#'   dependence through Y's variance \tab 0.75 (0.69) \tab 0.36 (0.49) \tab 0.38 (0.55) \tab 0.28 (0.31) \cr
#'   linear dependence \tab 1.00 (1.00) \tab 1.00 (1.00) \tab 0.91 (0.82) \tab 0.82 (0.47) \cr
#' }
#' With many columns of z and few observations the kernel neighbourhoods
#' hold few observations; the bootstrap's draws of X then repeat the same
#' few values and understate the spread of X given Z, and the p-value can be
#' too small. The test warns when the neighbourhoods that carry the statistic
#' hold fewer than 5 effective observations (Kish's effective sample size of
#' the kernel weights; each observation's is in the result).
#'
#' `bandwidth = "rule"` gives the bandwidth of tavik 0.2.0, the
#' normal-reference rule of [cdcor()] times \eqn{n^{-1/(p+4)}}{n^(-1/(p+4))},
#' \deqn{h_k = \left(\frac{4}{p + 2}\right)^{1/(p+4)} n^{-2/(p+4)} s_k,}{h_k =
#'   (4 / (p + 2))^(1 / (p + 4)) * n^(-2 / (p + 4)) * s_k,}
#' with \eqn{s_k}{s_k} the standard deviation of column k (a constant column
#' is an error then). It serves one or two columns of z; with more, its
#' neighbourhoods hold about one observation and the test rejects a true
#' null too often.
#'
#' See *Discrete z* below for binary, integer-valued and factor columns.
#'
#' A single bandwidth over the whole range of a column suits roughly
#' symmetric Z. For skewed or heavy-tailed Z, such as positive quantities
#' spread over several orders of magnitude, transform it first, for example
#' with [log()] or to normal scores `qnorm(rank(z) / (length(z) + 1))`: X
#' and Y are independent given Z exactly when they are independent given
#' any one-to-one transformation of Z, so the hypothesis tested stays the
#' same while the kernel fits the data better.
#' }
#'
#' \subsection{Discrete z}{
#' Binary, integer-valued and factor columns of z go through the same
#' Gaussian kernel as continuous ones, on their numeric values: a logical
#' column as 0 and 1, and a factor (or character variable) in a formula as
#' one 0/1 indicator column per level, so that any two different levels are
#' the same distance apart. (The default method and [cdcov_citest()] refuse
#' factors; give indicator columns, for example from [stats::model.matrix()],
#' or use the formula.) Two observations whose values differ by
#' \eqn{\delta}{delta} in a column get the factor
#' \eqn{\exp(-\delta^2 / (2 h^2))}{exp(-delta^2 / (2 h^2))}, so the
#' bandwidth h of such a column says how much the groups are pooled: with h
#' well below the smallest gap between values (for indicators, below about
#' 0.3) observations in other groups get almost no weight and each group is
#' conditioned on separately; with h well above it the groups are pooled and
#' the column hardly conditions at all; `Inf` leaves it out. The default
#' cross-validation chooses between the two from the data (its narrowest
#' bandwidth still separates the values of a column with at most ten
#' distinct values), and gives `Inf` to a column whose groups do not differ
#' in X. Under `bandwidth = "rule"` the bandwidth follows the standard
#' deviation of the codes, which says nothing about how far groups should be
#' pooled, and a constant column is an error; give a number, or keep the
#' default.
#'
#' Integer codes impose an order and a spacing: with codes 1, 2 and 3,
#' groups 1 and 2 are pooled before 1 and 3. That suits ordered categories
#' (months, doses), not unordered ones. In a formula,
#' `as.integer(g)` (or `as.numeric()`, `unclass()`) of an unordered factor
#' with more than two levels warns (class
#' `tavik_unordered_factor_warning`): write `| g` for indicators. Each
#' group needs enough observations of its own: the warning on fewer than 5
#' effective observations (above) applies.
#' }
#'
#' \subsection{Without z: a test of independence}{
#' With `z = NULL` (or a formula without `|`), every observation has the
#' same weight, every local value is the squared distance covariance
#' \eqn{\mathcal{V}^2_n(X, Y) = \frac{1}{n^2} \sum_{j,k} A_{jk}
#' B_{jk}}{V_n^2(X, Y) = (1/n^2) sum A[j,k] B[j,k]} of Szekely, Rizzo and
#' Bakirov (2007) (the V-statistic, with the ordinarily double-centred
#' distances A and B of [cdcor()]), and the statistic, named `"dCov^2"`, is
#' that value. It is computed once from the double-centred distance
#' matrices, in \eqn{O(n^2)}{O(n^2)} time and memory, and the test is the
#' permutation test of independence: each replicate permutes the
#' observations of X, keeping Y, and computes the statistic again in
#' \eqn{O(n^2)}{O(n^2)}; the test is exact in finite samples (its p-value
#' is valid for every n when X and Y are independent). The permutations are
#' drawn in R with [sample.int()], `sample.int(n)` for one replicate after
#' the other (in each batch from its stream), so [set.seed()] makes them
#' reproducible, and the result is the same for every number of `threads`.
#' (tavik 0.2.0 drew X with replacement, a bootstrap, at the cost of the
#' conditional test; for a given seed its replicates and p-values differ.)
#' `bandwidth` does not apply.
#' }
#'
#' \subsection{Effect size}{
#' By default the `estimate` is the squared distance correlation of the two
#' sets of standardised residuals, between 0 and 1, near 0 under
#' conditional independence (T itself is the mean local distance covariance
#' of those residuals, which are normal scores, so it does not depend on the
#' units of the data). For the kernel test:
#' T is in the units of the data and of the kernel density of Z, so its size
#' means little on its own. The result's `estimate` is a unit-free measure of
#' the conditional dependence to read beside the p-value: the conditional
#' distance correlation of [cdcor()] computed with the test's own bandwidths
#' (the result's `bandwidth`, `Inf` columns left out), `exponent` and
#' `threads`, that is `cdcor(x, y, z, bandwidth = res$bandwidth)$statistic`.
#' It lies between 0 and 1; it is near 0 under conditional independence and
#' grows with the strength of the dependence. Without z it is the squared
#' distance correlation `cdcor(x, y)$statistic`. It is printed under
#' "sample estimates", with reference values to read it by; see *Reading
#' the value* in [cdcor()] for them, and for why no interval is given. It
#' costs one more pass of [cdcor()] over the data,
#' which measured (one column of z, two threads) as much as about 14 bootstrap replicates at n = 500 and 7 at
#' n = 1000: a few percent of a test of a few hundred replicates.
#' }
#'
#' \subsection{Formula interface}{
#' `cdcov_test(y ~ x | z, data = d)` is `cdcov_test(x, y, z)` with the
#' columns taken from `d`, as described for [cdcor()]: the right side of
#' `~` is X, the left side Y, the variables after `|` are Z, and
#' `y ~ x` tests independence. The bootstrap resamples X, the right side
#' of `~`, and keeps the left side and Z. (The statistic is symmetric in X
#' and Y; only the bootstrap is not.) Incomplete observations are left out
#' by `na.action`, and `subset` selects observations, as in [stats::lm()].
#' }
#'
#' \subsection{Time limits}{
#' A time limit set with [setTimeLimit()] ends a test with R's own error.
#' R clears the limit when it fires; where it fires inside the additive fits
#' of the default test, mgcv may catch the error itself (its `try()` around a
#' step of the fit), and the rest of the call would then run without a
#' limit. The test looks for the trace that such a caught error leaves (R's
#' last error message) after each fit and raises the time-limit error
#' itself. A limit caught by another package in a way that leaves no trace
#' is beyond its reach.
#' }
#'
#' \subsection{Units}{
#' The p-value does not depend on the units of `x`, `y` or `z`. The statistic
#' T, its bootstrap values and the local values are reported in the units of
#' the data: the local values scale with the distances of X and of Y, and T
#' also with the fourth power of the kernel density of Z (for one column of
#' z, with the fourth power of 1 / the units of z). Data far from unit scale
#' are handed to the computation divided by a power of two, and the kernel
#' constant replaced by a power of two, so that nothing overflows or vanishes
#' on the way, and the results are multiplied back (with `exponent = 1`, bit
#' for bit). Where T or the local values in the units of the data lie beyond
#' double precision (about 1e308 or 1e-308), the call fails with an error
#' that says which argument to rescale.
#' }
#'
#' \subsection{Cost}{
#' Without z, the statistic and each permutation cost about
#' \eqn{n^2}{n^2} operations and the memory is about \eqn{16 n^2}{16 n^2}
#' bytes, plus \eqn{8 n + 24}{8 n + 24} bytes per replicate for its
#' permutation (in R and in the native code) and its value. With
#' z, the statistic costs about \eqn{6 n^3}{6 n^3} floating-point operations
#' and each replicate \eqn{4 n^3}{4 n^3}, divided among the threads, so a
#' test with B replicates costs about \eqn{(6 + 4B) n^3}{(6 + 4B) n^3}
#' operations; memory grows as \eqn{n^2}{n^2}: about \eqn{48 n^2}{48 n^2}
#' bytes for the statistic plus at least \eqn{16 n^2}{16 n^2} for a
#' bootstrap, 16 n^2 per bootstrap thread (n = 3000: about 0.7 GB for two
#' threads), and \eqn{4 n + 24}{4 n + 24} bytes per replicate for its drawn
#' indices and its value (n = 300 with 20 million replicates: about 24 GB;
#' `batch_size` divides this share among the batches). The default test's
#' replicates cost the same as the kernel test's; its regressions add
#' \eqn{O(n^2)}{O(n^2)} work before them (about 1.5 s at n = 500 and 8 s
#' at n = 2000 on one core), most of it mgcv's fits and the bandwidth
#' searches. The vignette
#' (`vignette("conditional-dependence", package = "tavik")`, *Large
#' problems*) gives measured times. For n in the thousands, start with a few
#' replicates to see how long one takes. A request that would leave
#' less than a tenth of the memory available (and at least 512 MiB) to R
#' and the system fails at once, with an error that says what needs the
#' memory, n or the replicates: once the memory runs out, the system kills
#' the R session rather than fail the request. Forked processes and time
#' limits are handled as for [cdcor()].
#' }
#'
#' \subsection{Batches, several processes and hosts}{
#' With `batch_size` = k, the replicates run in batches of k, in as many
#' native calls. Each call computes the statistic again (about 1.5
#' replicates of work), which is the price of a batch. Batch i draws from
#' its own L'Ecuyer-CMRG stream, derived from the session's random-number
#' state exactly as [future.apply::future_lapply()] derives the stream of
#' element i with `future.seed = TRUE` (a draw of the session's generator
#' seeds an L'Ecuyer-CMRG generator, unless the session uses that kind
#' already; batch i takes the first sub-stream of stream i),
#' and the session's own stream moves on by one draw. For a given seed and
#' `batch_size`, the statistic, the replicates (kept in batch order), the
#' p-value and the session's random-number state afterwards are therefore
#' the same under every [future::plan()], every number of workers and every
#' number of threads; they differ from those of `batch_size = NULL` and of
#' other batch sizes.
#'
#' Where \pkg{future} is installed, each batch is a future, so the plan the
#' user has set runs it: `plan(sequential)` (the default) in the session
#' itself, `plan(multisession, workers = 4)` in background R processes,
#' `plan(cluster, workers = c("host1", "host2"))` on other machines, and
#' \pkg{future.batchtools} plans through a job scheduler. Without
#' \pkg{future} the batches run one after the other in the session, with the
#' same result. At most as many batches run at once as the plan has workers.
#' However the call ends (early, by an error, an interrupt or a time limit),
#' the batches still running on workers are waited for (at most the time of
#' one batch) and their results dropped, so that no worker is left behind.
#' The data go to each batch (about \eqn{8 n^2}{8 n^2} bytes for a `dist`
#' object, \eqn{8 n p}{8 n p} for data), and each worker needs the memory of
#' one test (above) for its own threads; every worker must have the same
#' version of tavik (a batch whose statistic differs from the first batch's
#' is an error).
#'
#' Unless `threads` is given, a batch uses the default of the process it
#' runs in, [tavik_threads()] there: the cores its worker may use, counted
#' by [parallelly::availableCores()] where it is installed (which honours the
#' plan's limits, for example one core for each multisession worker by
#' default, and those of Slurm, SGE, PBS and LSF); a given `threads` is used
#' by every batch.
#' }
#'
#' \subsection{Early stopping}{
#' With `stop_after` = h and no `batch_size`, the test is one native call on
#' the session's random-number stream (exact or fast method alike): every
#' replicate's draws are made first,
#' exactly as without `stop_after` (so R's stream is left where the full run
#' leaves it), the replicates are evaluated in order, and the evaluation
#' stops once the first L of them hold h that reach T. The replicates
#' returned are then the first L of the full run with the same seed, for
#' every number of threads, at no extra cost when every replicate is needed.
#' (In tavik 0.2.0, `stop_after` without `batch_size` ran in batches of
#' `max(10, 2 * stop_after)` replicates with their own streams, so for a
#' given seed its results differ.) With `batch_size`, the replicates are
#' examined in batch order. If the
#' h-th replicate that reaches the observed statistic
#' (\eqn{T^*_r \ge T}{T*_r >= T}) is replicate L, the bootstrap stops there
#' and the p-value is h / L (Besag and Clifford, 1991); if fewer than h of
#' all R replicates reach T, the p-value is
#' \eqn{(1 + \#\{r : T^*_r \ge T\}) / (1 + R)}{(1 + #{r : T*_r >= T}) /
#' (1 + R)} as without early stopping. Batches after the one holding
#' replicate L are not started; batches already running on other workers
#' are waited for (at most the time of one batch) and their replicates are
#' not used, so the result is the same under every plan. The result's `replicates` and `parameter` give the
#' replicates used (L), and `bootstrap` holds those replicates. When X and Y
#' are independent given Z, the bootstrap then stops after about h / p
#' replicates (for p-values far from 0, a few dozen with h = 10), while a
#' small p-value still gets the full resolution of R replicates. The
#' p-value is valid (Besag and Clifford); it is not the same number as the
#' one from all R replicates.
#' }
#'
#' \subsection{Progress}{
#' With `progress = TRUE`, a test that runs for more than about two seconds
#' shows one line with the replicates done, the time elapsed and an estimate
#' of the time left, rewritten at most four times a second and cleared at
#' the end; it is written as a message, so [suppressMessages()] silences it.
#' Batches show the same line, updated after each batch. Where the user
#' chose the handlers of \pkg{progressr} (set with [progressr::handlers()],
#' made global, or with the call within [progressr::with_progress()]), the
#' progress of batches goes to those handlers instead, after the same delay
#' unless the option `progressr.enable_after` names another. The progress
#' never changes a result.
#' }
#'
#' \subsection{Fast method}{
#' With `method = "fast"`, the n-by-n kernel weights of the statistic are
#' replaced by a pivoted Cholesky factorisation U U^T, stopped once the
#' largest diagonal entry it leaves is below 1e-8 of the kernel's, which
#' bounds the error of every weight by 1e-8 of the largest weight, for
#' isolated observations as for the rest; each weighted sum over pairs then
#' becomes products of n-by-n with n-by-r matrices, so a replicate costs
#' about 6 n^2 r operations instead of 4 n^3. The same factorisation gives
#' the observed statistic and every replicate, so the test is a valid test
#' of its own statistic, and the replicates resample with the same draws as
#' the exact method's (the same seed gives replicates that match one to
#' one). With one column of z at the cross-validated bandwidth, r is about
#' 50 to 100 and T and every replicate agree with the exact method's to
#' about 1e-8 (relative) at n = 1000 to 2000; the rank grows quickly with
#' the columns the kernel uses (some hundreds for two, over a thousand for
#' three at n = 2000), and where it is no longer small against n the fast
#' method gains nothing. Measured on two cores (AMD EPYC, AVX2): at n =
#' 2000 a replicate takes about 0.06 s against 0.46 s, at n = 5000 0.35 s
#' against 6.8 s. The result's `fast`
#' component gives the rank. Where the factorisation would need a rank
#' above n/8 (most often with two or more columns of z), the fast method
#' would cost more than the exact one: the exact computation runs, and the
#' `fast` component and the print say so. Early stopping (`stop_after`)
#' follows the same rule as for the exact method: the fast replicates are
#' evaluated in order and stop at replicate L, and p = h / L. The
#' estimate is then `cdcor(x, y, z, bandwidth, method = "fast")`'s (the
#' exact correlation would cost more than the fast test's replicates),
#' within 0.001 of the exact one (see [cdcor()]'s *Fast method*). The local
#' values of the fast statistic have rounding bounds of their own, from the
#' magnitudes of the products through U (larger than the exact method's,
#' since U mixes signs); within them they are reported as 0, as below.
#'
#' The default, `method = "auto"`, tries the fast method from n = 150
#' observations on and runs the exact one where the rank would exceed n/8.
#' The test on regression residuals, whose kernel is wide, has a rank of
#' about 20 with one column of z: 99 replicates take 1.7 times less at
#' n = 200 and 4.2 times less at n = 500. At the kernel test's
#' cross-validated bandwidths the rank is small enough from about n = 1000
#' on: a replicate is then about 4 times faster, at n = 5000 about 20 times.
#' T and the replicates agree with the exact ones to about 1e-10, so the
#' decisions are the exact method's (the same p-values in the 160 data sets
#' at n = 150 to 500 where it ran). The print says when the
#' fast method ran. `method = "exact"` gives the exact test, bit for bit what
#' the default gave before.
#' }
#'
#' \subsection{Rounding}{
#' Each local value is the difference of weighted sums that cancel where the
#' kernel weights of an observation's neighbours are below about 1e-16 of
#' its own (a value of z far from the others, or bandwidths far below the
#' spacing of z): what double precision leaves there is rounding error, of
#' either sign, not a covariance. The native code bounds the rounding error
#' of every local value from the magnitudes of the sums that make it (a
#' worst-case bound, about 8n times the unit roundoff of those magnitudes).
#' Local values within their bound are reported as 0 and listed in the
#' result's `rounding$unresolved`; the print counts them. The statistic is
#' kept as computed, since the p-value compares it with replicates computed
#' the same way; where its own bound reaches 1% of it, a warning of class
#' `tavik_rounding_warning` and the print say that the p-value compares
#' rounding errors rather than dependence. Ordinary data are far from this:
#' their bounds are about 1e-12 of the values.
#' }
#'
#' @return An object of class `c("cdcov_test", "htest")`, a list with
#'   \item{statistic}{the test statistic T, named `"T"` (without z, the
#'     squared distance covariance, named `"dCov^2"`).}
#'   \item{parameter}{the number of replicates used, named `"replicates"`.}
#'   \item{p.value}{the bootstrap p-value; `NA` when `replicates` is 0.}
#'   \item{estimate}{the effect size: by default the squared distance
#'     correlation of the two sets of standardised residuals, named
#'     `"dCor^2 of residuals"`; for the kernel test the conditional distance
#'     correlation [cdcor()] at the test's bandwidths, named
#'     `"conditional dCor^2"` (without z, or with every column of z left out
#'     of the kernel, the squared distance correlation `cdcor(x, y)`, named
#'     `"dCor^2"`); see *Effect size* in Details.}
#'   \item{method}{a description of the test.}
#'   \item{data.name}{a description of the data, such as "y and x given z".}
#'   \item{replicates}{the number of bootstrap replicates used: `replicates`
#'     as given, or fewer when the bootstrap stopped early.}
#'   \item{bootstrap}{the statistics of the replicates used, in batch order
#'     (length `replicates`).}
#'   \item{local}{the n local conditional distance covariances
#'     \eqn{\mathrm{cdcov}_a}{cdcov_a} (by default those of the residuals),
#'     in the order of the observations
#'     (with `na.action = na.exclude`, padded with `NA` as for [cdcor()]).}
#'   \item{bandwidth}{for the kernel test, the bandwidth used for each
#'     column of `z` (`Inf` for a column left out of the kernel); by
#'     default, the bandwidths given for the regressions, one per column of
#'     `z`, or `NULL` where they were cross-validated: passed back as
#'     `bandwidth`, either gives the same test. (The scale of the blocks is
#'     `regression$metric`.)}
#'   \item{adjust}{the `adjust` argument (`NULL` without z).}
#'   \item{fast}{where the fast method was tried (with z, `method = "fast"`,
#'     or the default from n = 150 on), the `rank` of the kernel's
#'     factorisation, the `tolerance` on its weights, `used` and `chosen`
#'     (`"fast"` or `"auto"`); where `method = "fast"` and the rank needed
#'     exceeds `max_rank` (see *Fast method*), `used` is `FALSE`, `rank` is
#'     `NA` and the result is the exact one. `NULL` otherwise, also where the
#'     default found that the fast method would not pay.}
#'   \item{rounding}{with z, what double precision resolves (see *Rounding*
#'     in Details): `statistic_bound`, the bound of T's rounding error;
#'     `statistic_resolved`, `FALSE` where that bound reaches 1% of T;
#'     and `unresolved`, the observations whose local values were within
#'     their bound and are reported as 0.}
#'   \item{regression}{by default, the regressions: for `x` and `y` the
#'     bandwidths of the local linear fit and of the spread, the scale of
#'     the blocks (`metric`), the share of the variable that z explains
#'     (`explained`) and the share that the local and tree stages explain
#'     beyond the additive fit (`interactions`); the columns of z given a
#'     linear term for their tails (`tails`); which variable was permuted,
#'     the permuted variable's scale of the blocks in each column of z
#'     (`metric`: where it still varies; `Inf` where it does not), the sizes
#'     of the blocks, and the statistic's kernel bandwidth on the normal
#'     scores (`kernel`).}
#'   \item{variables}{by default, the names by which the print speaks of x
#'     and y (the expressions the user gave, or the formula's sides).}
#'   \item{bandwidth_choice}{how the bandwidths were chosen, in words.}
#'   \item{effective_observations}{for each observation, the effective
#'     number of observations of its kernel neighbourhood,
#'     \eqn{(\sum_j K_{aj})^2 / \sum_j K_{aj}^2}{(sum_j K[a,j])^2 / sum_j
#'     K[a,j]^2} (`NULL` without z).}
#'   \item{exponent}{the exponent of the distances.}
#'   \item{n}{the number of observations.}
#'   \item{z}{the conditioning values as a numeric matrix (for [plot()]).}
#'   \item{replicates_requested}{the `replicates` argument.}
#'   \item{batch_size}{the size of the batches, `NULL` for one native call.}
#'   \item{stop_after}{the `stop_after` argument.}
#'   \item{call}{the matched call.}
#'   \item{na.action}{(formula method only, when observations were left
#'     out) the observations left out, as [stats::na.omit()] records them.}
#'   It prints as an `htest` (the estimate under "sample estimates"),
#'   followed by n, the bandwidths and how many local values rest on fewer
#'   than 5 effective observations; see [plot()][cdcov_test-class] for its
#'   pictures.
#'
#' @references
#' Wang, X., Pan, W., Hu, W., Tian, Y. and Zhang, H. (2015). Conditional
#' distance correlation. *Journal of the American Statistical Association*,
#' 110(512), 1726-1734.
#'
#' Hall, P., Racine, J. and Li, Q. (2004). Cross-validation and the
#' estimation of conditional probability densities. *Journal of the
#' American Statistical Association*, 99(468), 1015-1026.
#'
#' Besag, J. and Clifford, P. (1991). Sequential Monte Carlo p-values.
#' *Biometrika*, 78(2), 301-304.
#'
#' @seealso [cdcor()] to measure conditional dependence;
#'   [the plot method][cdcov_test-class] for the result.
#'
#' @examples
#' # New York air quality, May to September 1973: are ozone and temperature
#' # independent once the wind speed is known? Days without an ozone reading
#' # are left out first.
#' aq <- airquality[!is.na(airquality$Ozone), ]
#' set.seed(1)
#' res <- cdcov_test(aq$Ozone, aq$Temp, aq$Wind)
#' res
#' plot(res)
#'
#' # X and Y both driven by Z and otherwise independent.
#' set.seed(2)
#' z <- runif(80)
#' x <- sin(2 * pi * z) + rnorm(80, sd = 0.3)
#' y <- z^2 + rnorm(80, sd = 0.3)
#' cdcov_test(x, y, z, replicates = 199)$p.value
#'
#' # The same p-value for every number of threads.
#' set.seed(3); p1 <- cdcov_test(x, y, z, replicates = 99, threads = 1)$p.value
#' set.seed(3); p2 <- cdcov_test(x, y, z, replicates = 99, threads = 2)$p.value
#' identical(p1, p2)
#'
#' # Batches of 25 replicates, stopping once 10 replicates reach T: the same
#' # result under every future::plan(), for example plan(multisession).
#' set.seed(4)
#' res <- cdcov_test(x, y, z, replicates = 999, batch_size = 25, stop_after = 10)
#' res$parameter
#'
#' # Only the statistic and the local values.
#' cdcov_test(x, y, z, replicates = 0)$statistic
#'
#' # The formula interface (Y ~ X | Z; X is resampled), incomplete days
#' # left out; then independence, without z.
#' set.seed(4)
#' cdcov_test(Ozone ~ Temp | Wind, data = airquality, replicates = 99)
#' cdcov_test(Ozone ~ Solar.R, data = airquality, replicates = 99)
#' @name cdcov_test
#' @order 3
#' @export
cdcov_test.default <- function(x, y, z = NULL, replicates = 299, bandwidth = NULL, exponent = 1, # nolint
                               threads = tavik_threads(), batch_size = NULL, stop_after = NULL,
                               progress = interactive(), adjust = c("regression", "none"),
                               method = c("auto", "exact", "fast"), ...) {
  call <- method_call("cdcov_test", ...)
  name <- data_name(substitute(x), substitute(y), if (!is.null(z)) substitute(z))
  z_expr <- substitute(z)
  exponent <- check_exponent(exponent, call)
  replicates <- check_count(replicates, "replicates", 0L, call)
  batch_size <- check_count(batch_size, "batch_size", 1L, call, null_ok = TRUE)
  stop_after <- check_count(stop_after, "stop_after", 1L, call, null_ok = TRUE)
  progress <- check_progress(progress, call)
  adjust <- check_adjust(adjust, call)
  method <- check_method(method, call)
  # The progress line counts from here, through every phase; batches shown
  # through progressr's handlers show their bar alone.
  began <- progress_begin(progress && !(!is.null(batch_size) && progressr_chosen()))
  on.exit(progress_end(began), add = TRUE)
  if (!is.null(z) && adjust == "regression") {
    res <- regression_test(x, y, z, replicates, bandwidth, exponent, threads, batch_size, stop_after,
                           threads_given = !missing(threads), progress = progress, call = call,
                           method = if (!is.null(z)) method else "exact")
    return(structure(
      list(statistic = res$statistic, parameter = c(replicates = res$used), p.value = res$p_value,
           estimate = if (test_settings$estimate) res$estimate,
           method = "Distance covariance test of conditional independence on regression residuals",
           data.name = name, replicates = res$used, bootstrap = res$bootstrap, local = res$local,
           bandwidth = res$bandwidth,
           bandwidth_choice = if (res$regression$given) "given" else "cross-validated regressions",
           effective_observations = NULL, exponent = exponent, n = length(res$local), z = res$z,
           z.name = z_label(res$z, z_expr), replicates_requested = replicates, batch_size = res$batch_size,
           stop_after = stop_after, adjust = adjust, regression = res$regression, rounding = res$rounding,
           fast = res$fast, variables = variable_names(substitute(x), substitute(y)),
           call = rename_call(match.call(), "cdcov_test")),
      class = c("cdcov_test", "htest")))
  }
  size <- resolve_batch_size(batch_size, replicates)
  prepared <- prepare_samples(x, y, z, bandwidth, exponent, threads, call, purpose = "test",
                       replicates = if (is.null(size)) replicates else size, batch = !is.null(size))
  effective <- if (!is.null(z)) check_neighbourhoods(prepared$zs$data, prepared$h, call, prepared$threads)
  # The bootstrap, in one native call or in batches (R/batches.R).
  progress_phase("the statistic")
  task <- native_task(prepared, exponent, call)
  plan <- if (!is.null(z)) fast_plan(task$z, task$kernel_scale, prepared$n, prepared$threads, "test", method, call)
  task$fast <- isTRUE(plan$use)
  res <- cdcov_bootstrap(task, prepared$threads, replicates, batch_size,
                         stop_after, threads_given = !missing(threads), progress = progress, call = call)
  res <- resolve_rounding(res, call)
  # Without z, the estimate comes from the statistic and the variances the
  # test computed, in the native code's units (their ratio has none).
  statistic <- res$statistic
  log2_units <- c(x = prepared$xs$log2_factor, y = prepared$ys$log2_factor, z = prepared$kernel$log2_statistic_factor)
  res <- test_results_in_units(res, log2_units[["x"]] + log2_units[["y"]], sum(log2_units),
                               blame_for_units(log2_units), call, conditional = !is.null(z))
  check_test_values(res, call)
  progress_phase("the estimate")
  out <- structure(
    list(statistic = c(T = res$statistic), parameter = c(replicates = res$used),
         p.value = res$p_value, estimate = test_estimate(prepared, exponent, call, res$variances, statistic, plan),
         method = if (z_left_out(prepared$h)) {
           "Distance covariance test with the local bootstrap, z left out"
         } else {
           "Conditional distance covariance test of conditional independence"
         },
         data.name = name, replicates = res$used, bootstrap = res$bootstrap, local = res$local,
         bandwidth = prepared$h, bandwidth_choice = if (!is.null(z)) bandwidth_choice(bandwidth, "test"),
         effective_observations = effective, exponent = exponent, n = prepared$n,
         z = prepared$zs$data,
         z.name = z_label(prepared$zs$data, z_expr),
         replicates_requested = replicates, batch_size = res$batch_size,
         stop_after = stop_after, adjust = if (!is.null(z)) adjust, rounding = rounding_of(res),
         fast = fast_of(plan, res),
         call = rename_call(match.call(), "cdcov_test")),
    class = c("cdcov_test", "htest"))
  if (is.null(z)) independence_test(out) else out
}

# The local values of the kernel test on the scale of T: each local
# covariance P_a times its weight w_a = 12 f(z_a)^4 in the statistic, so
# that T is their mean. The weights' shares s_a come from the kernel
# density (effective_observations()); their sum is n T / sum_a s_a P_a.
# Where that sum is 0 (T = 0), the local values as they are.
contributions_to_statistic <- function(x) {
  ok <- !is.na(x$local)
  shares <- attr(effective_observations(x$z[ok, , drop = FALSE], x$bandwidth), "weight")
  weighted <- sum(shares * x$local[ok])
  if (!is.finite(weighted) || weighted == 0) return(x$local)
  out <- x$local
  out[ok] <- sum(ok) * unname(x$statistic) * shares * x$local[ok] / weighted
  out
}

# The `method` argument: "auto" (the default), "exact" or "fast".
check_method <- function(method, call) {
  if (identical(method, c("auto", "exact", "fast"))) return("auto")
  if (!is.character(method) || length(method) != 1L || !(method %in% c("auto", "exact", "fast"))) {
    stop_input("'method' must be \"auto\", \"exact\" or \"fast\"", call)
  }
  method
}

# A plot's `which`: some of `panels`, each once.
check_panels <- function(which, panels, call) {
  if (!is.character(which) || !length(which) || anyNA(which) || !all(which %in% panels)) {
    stop_input(sprintf("'which' must be %s", paste(sprintf("\"%s\"", panels), collapse = ", or ")), call)
  }
  unique(which)
}

# The `adjust` argument: "regression" or "none".
check_adjust <- function(adjust, call) {
  if (identical(adjust, c("regression", "none"))) return("regression")
  if (!is.character(adjust) || length(adjust) != 1L || !(adjust %in% c("regression", "none"))) {
    stop_input("'adjust' must be \"regression\" or \"none\"", call)
  }
  adjust
}

# The effect size of a test: the conditional distance correlation at the
# test's bandwidths, from the samples already prepared. prepared$kernel was built
# from the chosen bandwidths prepared$h (Inf columns left out), and the kernel's
# constant cancels in the correlation, so this is cdcor(x, y, z, bandwidth =
# prepared$h) bit for bit; without z, cdcor(x, y), from the squared distance
# covariance and the two variances that the test computed where given
# (`variances`, `statistic`: the same native values that cdcor() divides).
# NULL where the caller asked to skip it (cdcov_citest(), which only needs
# the p-value). Where the test tried the fast method (`plan`, the test's
# fast_plan()), the fast correlation where its rank pays (as
# cdcor(method = ) chooses it, from the rank the test found): an exact
# estimate would cost more than the fast test's replicates.
test_estimate <- function(prepared, exponent, call, variances = NULL, statistic = NULL, plan = NULL) {
  if (!test_settings$estimate) return(NULL)
  if (!is.null(variances) && ncol(prepared$zs$data) == 0L) {
    value <- if (variances[1L] > 0 && variances[2L] > 0) statistic / sqrt(variances[1L] * variances[2L]) else 0
    return(c("dCor^2" = value))
  }
  plan <- narrowed_plan(plan, prepared$n, "correlation")
  res <- with_memory_check(correlation_of(prepared, exponent, isTRUE(plan$use)), "cdcor", prepared$n, 0L, call,
                           prepared$threads, conditional = ncol(prepared$zs$data) > 0L)
  name <- if (ncol(prepared$zs$data) > 0L && !z_left_out(prepared$h)) "conditional dCor^2" else "dCor^2"
  stats::setNames(res$statistic, name)
}

# Settings of the test that no user argument reaches: `estimate` is FALSE
# while without_estimate() evaluates its argument.
test_settings <- new.env(parent = emptyenv())
test_settings$estimate <- TRUE

without_estimate <- function(expr) {
  old <- test_settings$estimate
  test_settings$estimate <- FALSE
  on.exit(test_settings$estimate <- old)
  expr
}

#' Conditional independence test results
#'
#' [cdcov_test()] returns an object of class `c("cdcov_test", "htest")`; see
#' there for its components. It prints as an `htest` (statistic, number of
#' replicates, p-value, estimate). Its plot shows the bootstrap distribution
#' of the statistic, a histogram with the observed statistic as a vertical
#' line, and the local values against z with T as a dashed line. For the
#' kernel test (`adjust = "none"`) these are the local contributions to T,
#' each local conditional distance covariance times its weight 12 f(z)^4 in
#' the statistic (f the kernel density of z), so that T is their mean; for
#' the test on regression residuals, the local distance covariances of the
#' residuals, whose mean is T. The axis is z itself (one column the kernel
#' uses), the groups by name (the indicator columns of a factor, each
#' labelled with its size), or the first principal component of the scaled
#' columns the kernel uses, its loadings in the label; columns left out of
#' the kernel (bandwidth Inf) are named below the panel. Local values on
#' fewer than 5 effective observations are open orange points. The print
#' adds n (and how many observations the formula's `na.action` left out),
#' the bandwidths, the columns of z left out with the reason, how many local
#' values rest on fewer than 5 effective observations, and reference values
#' to read the estimate by. A test without z has no local panel: every
#' local value is the statistic.
#'
#' @param x An object of class `"cdcov_test"`, from [cdcov_test()].
#' @param which The panels to draw: `"bootstrap"`, `"local"` or both (the
#'   default, side by side). A test run with `replicates = 0` has no
#'   bootstrap panel.
#' @param ... Graphical parameters and arguments of [graphics::hist()] and
#'   [graphics::plot.default()] (such as `main` or `col`), which replace the
#'   defaults in every panel drawn.
#'
#' @return `x`, invisibly.
#'
#' @name cdcov_test-class
#' @aliases cdcov_test-class
#' @examples
#' aq <- airquality[!is.na(airquality$Ozone), ]
#' set.seed(1)
#' res <- cdcov_test(aq$Ozone, aq$Temp, aq$Wind, replicates = 199)
#' plot(res)
#' plot(res, which = "bootstrap", col = "grey")
NULL

#' @rdname cdcov_test-class
#' @param digits The number of significant digits to print (at most 22 are
#'   used).
#' @export
print.cdcov_test <- function(x, digits = getOption("digits"), ...) {
  # R formats at most 22 significant digits; the htest method asks for more
  # than it is given.
  NextMethod(digits = min(digits, 22L))
  # A bootstrap that stopped early says so (R/batches.R).
  print_early_stop(x)
  cat(format_observations(x), "\n", sep = "")
  if (!is.null(x$regression)) {
    cat(format_regression(x, min(digits, 22L)), sep = "\n")
  } else if (length(x$bandwidth)) {
    cat_wrapped(format_bandwidth(x$bandwidth, min(digits, 22L), x$z, x$z.name, x$bandwidth_choice))
  }
  few <- format_few_effective(x$effective_observations)
  if (!is.null(few)) cat(few, "\n", sep = "")
  rounding <- format_rounding(x)
  if (!is.null(rounding)) cat(rounding, sep = "\n")
  if (!is.null(x$fast)) cat_wrapped(format_fast(x$fast, "test"))
  if (!is.null(x$estimate)) cat_wrapped(format_effect_size_reference(x$n))
  cat("\n")
  invisible(x)
}

#' @rdname cdcov_test-class
#' @export
plot.cdcov_test <- function(x, which = c("bootstrap", "local"), ...) {
  default_panels <- missing(which)
  which <- check_panels(which, c("bootstrap", "local"), sys.call())
  conditional <- ncol(x$z) > 0L
  # Without z every local value is the statistic: no local panel.
  if ("local" %in% which && !conditional) {
    if (!default_panels) {
      stop_input(paste0("a test without z has no local values to plot (every one is the statistic); ",
                        "use which = \"bootstrap\""), sys.call())
    }
    which <- setdiff(which, "local")
  }
  if ("bootstrap" %in% which && x$replicates == 0L) {
    if (!default_panels || !conditional) {
      stop_input(paste0("the test was run with 'replicates = 0': there is no bootstrap ",
                        "distribution to plot", if (conditional) "; use which = \"local\""), sys.call())
    }
    which <- setdiff(which, "bootstrap")
  }
  if (length(which) > 1L) {
    old <- graphics::par(mfrow = c(1L, length(which)))
    on.exit(graphics::par(old))
  }
  dots <- list(...)
  if ("bootstrap" %in% which) {
    stat <- unname(x$statistic)
    label <- names(x$statistic)
    # Bins from the replicates alone, so that an observed value far out in
    # the tail does not squeeze them into a few bars; the axis reaches it.
    bins <- max(10L, 2L * grDevices::nclass.Sturges(x$bootstrap))
    bootstrapped <- ncol(x$z) > 0L && is.null(x$regression)
    args <- list(x = x$bootstrap, breaks = bins, xlim = grDevices::extendrange(c(x$bootstrap, stat)),
                 main = if (bootstrapped) "Bootstrap distribution" else "Permutation distribution",
                 xlab = paste("statistic", label),
                 sub = sprintf("observed %s = %s (red), p-value = %s%s", label,
                               format(stat, digits = 3),
                               format.pval(x$p.value, digits = 3), replicates_note(x)))
    args <- c(args[setdiff(names(args), names(dots))], dots)
    do.call(graphics::hist, args)
    graphics::abline(v = stat, col = "red", lwd = 2)
  }
  if ("local" %in% which) {
    # The histogram's own arguments mean nothing to a scatter plot.
    histogram_only <- c("breaks", "freq", "probability", "include.lowest", "right", "fuzz",
                        "density", "angle", "border", "labels", "nclass", "warn.unused")
    if (is.null(x$regression)) {
      local <- contributions_to_statistic(x)
      defaults <- list(ylab = "contribution to T", main = "Local contributions to T",
                       sub = "local covariance x 12 f(z)^4; T (dashed) is their mean")
    } else {
      local <- x$local
      defaults <- list(ylab = "local distance covariance of the residuals",
                       main = "Local distance covariances of the residuals", sub = "T (dashed) is their mean")
    }
    plot_local(local, x$z, x$z.name, unname(x$statistic), defaults, dots[setdiff(names(dots), histogram_only)],
               effective = x$effective_observations, bandwidth = if (is.null(x$regression)) x$bandwidth)
  }
  invisible(x)
}
