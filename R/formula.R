# The formula methods of cdcor() and cdcov_test(): the formula's sides, its
# samples and the results in the formula's terms.

#' @rdname cdcor
#' @order 2
#' @param formula A formula `y ~ x | z`: the variables of X on the right of
#'   `~`, those of Y on the left, those of Z after `|`; several on a side are
#'   joined with `+` (`y1 + y2 ~ x1 + x2 | z1 + z2`). Without `| z`, the
#'   (unconditional) squared distance correlation is computed. See *Formula
#'   interface* in Details.
#' @param data A data frame (or list or environment) holding the variables
#'   of `formula`; by default they are taken from the formula's environment.
#' @param subset An optional vector selecting the observations (rows) to
#'   use, as in [stats::lm()]: logical (one value per row), whole row
#'   numbers within range, or row names of `data`. Anything else is refused
#'   with an error, since it is most often a variable given by position
#'   after the formula (`cdcov_test(Ozone ~ Temp, Wind, data = airquality)`),
#'   which belongs in the formula (`Ozone ~ Temp | Wind`).
#' @param na.action What to do with observations that have a missing value
#'   in any variable of the formula, as in [stats::lm()]: by default
#'   (`getOption("na.action")`, normally [stats::na.omit()]) they are left
#'   out; [stats::na.exclude()] leaves them out too, but the local values
#'   of the result are padded with `NA` for them, as [residuals()] are;
#'   [stats::na.fail()] makes them an error.
#' @param ... For the formula method, the further arguments of the default
#'   method (`bandwidth`, `exponent`, `threads`); for the default method,
#'   nothing (an unknown argument is an error).
#' @export
cdcor.formula <- function(formula, data, subset, na.action, ...) {
  call <- rename_call(match.call(), "cdcor")
  check_formula_call(call, missing(formula))
  samples <- formula_samples(call, parent.frame())
  res <- with_user_call(cdcor.default(samples$x, samples$y, samples$z, ...), call)
  formula_result(res, samples, call)
}

#' @rdname cdcov_test
#' @order 2
#' @inheritParams cdcor
#' @param formula A formula `y ~ x | z`: the variables of X on the right of
#'   `~` (X is what the bootstrap resamples), those of Y on the left, those of
#'   Z after `|`; several on a side are joined with `+` (`y1 + y2 ~ x1 + x2 |
#'   z1 + z2`). Without `| z`, the permutation test of independence of X and
#'   Y. See *Formula interface* in Details.
#' @param ... For the formula method, the further arguments of the default
#'   method (`replicates`, `bandwidth`, `exponent`, `threads`, `batch_size`,
#'   `stop_after`, `progress`); for the default method, nothing (an unknown
#'   argument is an error).
#' @export
cdcov_test.formula <- function(formula, data, subset, na.action, ...) { # nolint: object_name_linter.
  call <- rename_call(match.call(), "cdcov_test")
  check_formula_call(call, missing(formula))
  samples <- formula_samples(call, parent.frame())
  res <- with_user_call(cdcov_test.default(samples$x, samples$y, samples$z, ...), call)
  formula_result(res, samples, call)
}

# ---------------------------------------------------------------------------
# Calls of the methods as the user wrote them.

# The call of the calling method, with the generic's name in place of the
# method's (errors and results show `cdcor(...)`, as the user wrote it).
# Arguments that fall into the method's `...` are refused here: the default
# methods take none.
method_call <- function(generic, ...) {
  call <- rename_call(sys.call(-1L), generic)
  extra <- substitute(list(...))[-1L]
  if (length(extra) > 0L) {
    labels <- names(extra)
    if (is.null(labels)) labels <- rep("", length(extra))
    labels <- ifelse(nzchar(labels), paste0("'", labels, "'"),
                     vapply(extra, deparse1, character(1)))
    stop_input(sprintf("unused argument%s %s", if (length(labels) > 1L) "s" else "",
                       paste(labels, collapse = ", ")), call)
  }
  call
}

rename_call <- function(call, generic) {
  if (is.call(call)) call[[1L]] <- as.name(generic)
  call
}

# Evaluates `expr` (a call of a default method); an input error and the
# package's own warnings are reported against the user's formula call.
with_user_call <- function(expr, call) {
  withCallingHandlers(
    tryCatch(expr, tavik_input_error = function(e) {
      e$call <- call
      stop(e)
    }),
    warning = function(w) {
      if (any(startsWith(class(w), "tavik_"))) {
        w$call <- call
        warning(w)
        invokeRestart("muffleWarning")
      }
    })
}

# ---------------------------------------------------------------------------
# Formula interface.

# The arguments of a formula method's call that the formula itself gives:
# a formula given as `x = ` (the generic's first argument, where dispatch
# put it), and x, y or z next to a formula.
check_formula_call <- function(call, formula_missing) {
  given <- intersect(c("x", "y", "z"), names(call))
  generic <- as.character(call[[1L]])
  if (formula_missing && "x" %in% given) {
    args <- as.list(call)[-1L]
    fixed <- as.call(c(call[[1L]], call$x, args[names(args) != "x"]))
    stop_input(sprintf(paste0(
      "the formula is given as 'x = %s'; give it as the first argument, without a name: %s"),
      deparse1(call$x), deparse1(fixed)), call)
  }
  if (formula_missing) stop_input("'formula' is missing: give a formula such as y ~ x | z", call)
  if (length(given) > 0L) {
    stop_input(sprintf(paste0(
      "%s given with a formula, which gives x, y and z itself; leave %s out, or call %s(x, y, z) ",
      "without a formula"), paste0("'", given, "'", collapse = " and "),
      if (length(given) > 1L) "them" else "it", generic), call)
  }
}

# The three sides of `y ~ x | z` as expressions (z NULL without `|`).
formula_sides <- function(formula, call) {
  if (!inherits(formula, "formula") || length(formula) != 3L) {
    stop_input("'formula' must be a two-sided formula such as y ~ x | z or y ~ x", call)
  }
  rhs <- formula[[3L]]
  z <- NULL
  if (is.call(rhs) && identical(rhs[[1L]], as.name("|"))) {
    z <- rhs[[3L]]
    rhs <- rhs[[2L]]
  }
  sides <- list(y = formula[[2L]], x = rhs, z = z)
  for (side in names(sides)) {
    expr <- sides[[side]]
    if (is.null(expr) && side == "z") next
    if ("|" %in% all.names(expr)) stop_misplaced_bar(expr, side, call)
    if ("." %in% all.vars(expr)) {
      stop_input("'formula' must name its variables: '.' is not supported", call)
    }
  }
  sides
}

# The error for a '|' in one side of the formula, other than the one that
# separates x from z: a second one on the right side, one on the left side,
# or one inside parentheses or a function call, where it cannot separate
# anything (as in y ~ (x | z)).
stop_misplaced_bar <- function(expr, side, call) {
  is_bar <- function(e) is.call(e) && identical(e[[1L]], as.name("|"))
  if (side == "y") {
    stop_input(sprintf(paste0(
      "'formula' has '|' on its left side, in '%s'; the conditioning variables go on the right ",
      "side, after a single '|': y ~ x | z"), deparse1(expr)), call)
  }
  if (is_bar(expr)) {
    stop_input(paste0("'formula' has more than one '|'; write the conditioning variables ",
                      "after a single '|', joined with '+': y ~ x | z1 + z2"), call)
  }
  # The innermost call that holds a '|' as one of its arguments.
  holder <- function(e) {
    for (arg in as.list(e)[-1L]) {
      if (is_bar(arg)) return(e)
      if (is.call(arg) && "|" %in% all.names(arg)) return(holder(arg))
    }
    e
  }
  stop_input(sprintf(paste0(
    "'formula' has '|' inside '%s', where it cannot separate the conditioning variables; write ",
    "them after a single '|' outside parentheses and functions: y ~ x | z"), deparse1(holder(expr))),
    call)
}

# The model frame of the formula's variables (with `data`, `subset` and
# `na.action` as lm() uses them) and the matrices of the three sides.
formula_samples <- function(call, env) {
  formula <- eval(call$formula, env)
  sides <- formula_sides(formula, call)
  fenv <- environment(formula)
  if (is.null(fenv)) fenv <- env
  side_terms <- lapply(sides[!vapply(sides, is.null, logical(1))], function(expr) {
    stats::terms(stats::as.formula(call("~", expr), env = fenv))
  })
  for (side in names(side_terms)) {
    offsets <- attr(side_terms[[side]], "offset")
    if (!is.null(offsets)) {
      terms <- vapply(as.list(attr(side_terms[[side]], "variables"))[-1L][offsets], deparse1, character(1))
      stop_input(sprintf(paste0(
        "'formula' has %s on its %s; an offset has no meaning for a distance correlation or its ",
        "test: leave it out"), paste0("'", terms, "'", collapse = " and "),
        switch(side, y = "left side", x = "right side", z = "conditioning side, after '|'")), call)
    }
  }
  variables <- unique(unlist(lapply(side_terms, function(tt) as.list(attr(tt, "variables"))[-1L])))
  if (length(variables) == 0L) stop_input("'formula' has no variables", call)
  all_vars <- Reduce(function(a, b) call("+", a, b), variables)
  frame_call <- call[c(1L, match(c("formula", "data", "subset", "na.action"), names(call), 0L))]
  frame_call[[1L]] <- quote(stats::model.frame)
  frame_call$formula <- stats::as.formula(call("~", all_vars), env = fenv)
  frame_call$drop.unused.levels <- TRUE
  if (!is.null(frame_call$subset)) check_subset(frame_call, env, fenv, call)
  frame <- eval(frame_call, env)
  if (!is.null(side_terms$z)) warn_factor_codes(side_terms$z, call, env, fenv)
  out <- lapply(c(x = "x", y = "y", z = "z"), function(side) {
    if (is.null(sides[[side]])) NULL else side_matrix(side_terms[[side]], frame, side, call)
  })
  c(out, list(sides = sides, na.action = attr(frame, "na.action")))
}

# `subset` as model.frame() takes it, checked first: logical (one value per
# row), whole row numbers within range (all positive or all negative), or
# row names. A value that is none of these is refused: most often it is a
# variable passed by position after the formula, meant for the formula
# itself (`cdcov_test(y ~ x, z, data = d)`), which would otherwise index rows
# by its values. Row numbers as many as the rows and repeating look like
# such a variable too, and are warned of.
check_subset <- function(frame_call, env, fenv, call) {
  data <- if (!is.null(frame_call$data)) eval(frame_call$data, env)
  subset <- eval(frame_call$subset, if (is.null(data)) fenv else data, fenv)
  # The rows before the subset: those of the data, or of the variables.
  all_rows <- frame_call[c(1L, match(c("formula", "data"), names(frame_call), 0L))]
  all_rows$na.action <- stats::na.pass
  n <- nrow(eval(all_rows, env))
  given <- deparse1(frame_call$subset)
  refuse <- function(what) {
    stop_input(sprintf(paste0(
      "'subset' (%s) %s, so it cannot select rows; if it was meant as a variable, put it in the ",
      "formula (after '|' to condition on it): y ~ x | z"), given, what), call)
  }
  if (is.logical(subset)) {
    if (length(subset) != n) refuse(sprintf("is logical with %d values for %d rows", length(subset), n))
  } else if (is.numeric(subset)) {
    values <- subset[!is.na(subset)]
    if (anyNA(subset) || any(values != round(values))) refuse("holds values that are not whole row numbers")
    if (!(all(values >= 1 & values <= n) || all(values <= -1 & values >= -n))) {
      refuse(sprintf("holds row numbers outside 1..%d or mixes positive and negative ones", n))
    }
    if (length(values) == n && anyDuplicated(values)) {
      warning(warningCondition(sprintf(paste0(
        "'subset' (%s) holds as many row numbers as there are rows, some repeated: it looks like ",
        "data; if it was meant as a variable, put it in the formula: y ~ x | z"), given),
        class = "tavik_subset_warning", call = call))
    }
  } else if (is.character(subset)) {
    if (is.null(data) || !all(subset %in% rownames(data))) refuse("holds names that are not row names of 'data'")
  } else {
    refuse(sprintf("is of class \"%s\"", class(subset)[1L]))
  }
}

# The codes of a factor in z: `as.integer(g)` (or as.numeric(), as.double(),
# unclass()) of an unordered factor with more than two levels hands its level
# numbers to the Gaussian kernel, which then treats levels 1 and 2 as closer
# than levels 1 and 3, an order and spacing the factor does not have. That is
# rarely what is meant but not meaningless (the codes may follow an order the
# factor does not record), so it is a warning, not an error: `| g` gives one
# indicator column per level, and an ordered factor's codes pass silently.
warn_factor_codes <- function(tt, call, env, fenv) {
  coders <- c("as.integer", "as.numeric", "as.double", "unclass")
  for (v in as.list(attr(tt, "variables"))[-1L]) {
    if (!is.call(v) || length(v) != 2L || !(deparse1(v[[1L]]) %in% coders)) next
    data <- if (!is.null(call$data)) tryCatch(eval(call$data, env), error = function(e) NULL)
    value <- tryCatch(eval(v[[2L]], if (is.null(data)) fenv else data, fenv), error = function(e) NULL)
    if (is.factor(value) && !is.ordered(value) && nlevels(value) > 2L) {
      warning(warningCondition(sprintf(paste0(
        "'%s' gives the kernel on z the level numbers of an unordered factor with %d levels, ",
        "as if its levels were ordered and evenly spaced; write '| %s' for one indicator column ",
        "per level, or make it an ordered factor if that order is meant"),
        deparse1(v), nlevels(value), deparse1(v[[2L]])),
        class = "tavik_unordered_factor_warning", call = call))
    }
  }
}

# The columns of one side: numbers as they are, one indicator column for
# every level of a factor (or character variable), logical values as 0/1.
side_matrix <- function(tt, frame, side, call) {
  attr(tt, "intercept") <- 1L
  # Named as model.frame() names its columns.
  vars <- vapply(as.list(attr(tt, "variables"))[-1L], function(v) {
    paste(deparse(v, width.cutoff = 500L, backtick = !is.symbol(v) && is.language(v)),
          collapse = " ")
  }, character(1))
  used <- frame[vars]
  for (v in vars) if (is.character(used[[v]])) used[[v]] <- factor(used[[v]])
  factors <- vars[vapply(used, is.factor, logical(1))]
  for (v in factors) {
    if (nlevels(used[[v]]) < 2L) {
      stop_input(sprintf(paste0(
        "'%s' is a factor with a single level among the observations used; ",
        "it carries no information: leave it out of the formula"), v), call)
    }
  }
  attr(used, "terms") <- tt
  contrasts <- lapply(used[factors], stats::contrasts, contrasts = FALSE)
  m <- stats::model.matrix(tt, used, contrasts.arg = if (length(contrasts)) contrasts)
  keep <- attr(m, "assign") != 0L
  if (!any(keep)) {
    stop_input(sprintf("the %s side of 'formula' has no variables", side), call)
  }
  m <- m[, keep, drop = FALSE]
  attr(m, "assign") <- NULL
  attr(m, "contrasts") <- NULL
  rownames(m) <- NULL
  m
}

# The result of a default method, described in the terms of the formula.
formula_result <- function(res, samples, call) {
  sides <- samples$sides
  res$data.name <- data_name(sides$y, sides$x, sides$z)
  if (!is.null(res$variables)) res$variables <- variable_names(sides$x, sides$y)
  if (!is.null(sides$z)) res$z.name <- z_label(samples$z, sides$z)
  res$call <- call
  if (!is.null(samples$na.action)) {
    res$na.action <- samples$na.action
    # With na.exclude, as residuals() after lm(): the local values, and the
    # conditioning values they are plotted against, padded with NA for the
    # observations left out, one per row of the data.
    if (inherits(samples$na.action, "exclude")) {
      res$local <- stats::naresid(samples$na.action, res$local)
      res$z <- stats::naresid(samples$na.action, res$z)
      if (!is.null(res$effective_observations)) {
        res$effective_observations <- stats::naresid(samples$na.action, res$effective_observations)
      }
    }
  }
  res
}
