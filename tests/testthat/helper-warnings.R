# The default test warns when z has few observations for its columns
# (tavik_few_observations_warning). The small fixtures of tests about other
# behaviours (streams, early stopping, formulas, citest, printing) meet that
# by design, and say so with this.
small_fixture <- function(expr) suppressWarnings(expr, classes = "tavik_few_observations_warning")
