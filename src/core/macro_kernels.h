// The macro-kernels: the blocked, vectorised loops of the computations,
// built once per vector width, and the table through which the drivers
// (matrices.h, cdcor.h, cdcov.h, low_rank.h) reach them. In BLIS's words, a
// macro-kernel walks the cache blocks of its operands (blocking.inc) and
// calls register tiles, the micro-kernels, in its inner loops: those are the
// *_tile functions of each file, written once against
// the width's vector operations and sized by its register tile constants.
//
// Where things are (kernels/):
//   avx512.inc, avx2.inc, portable.inc  one width's vector operations and
//                                       register tile sizes;
//   blocking.inc                        the tile shapes that follow, and the
//                                       cache blocking;
//   distances.inc                       squared distances (DistanceKernels);
//   small_weights.inc                   what lets the next two flush
//                                       subnormal numbers without changing
//                                       a bit;
//   products.inc                        the Y-side products (ProductKernels);
//   weighted_sums.inc                   the weighted sums (SumsKernels);
//   correlation.inc                     the correlation's row means and
//                                       covariance (CorrelationKernels);
//   low_rank.inc                        the fast statistic's products of
//                                       rows with a panel (LowRankKernels);
//   leave_one_out.inc                   the sums of the bandwidth searches'
//                                       criteria (LeaveOneOutKernels);
//   set.inc                             this width's MacroKernels.
// kernels/each_width.inc compiles that list once per width, each time in a
// namespace of its own (simd_avx512, simd_avx2, simd_portable) and under its
// own compiler target (no -march at build time); dispatch.h chooses the set.
// Every file's table entries are defined at its end, beside the functions
// they name, and a member of a table has the name of the function it holds:
// `simd.sums.weighted_sums(...)` runs `weighted_sums` of weighted_sums.inc,
// compiled for the chosen width.
//
// Every set gives the same bits as the literal loops (reference/literal.h).
// The separate namespaces matter: an inline function compiled for AVX-512
// must never be merged by the linker with one of the same name compiled for
// the baseline.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "cache.h"
#include "cpu.h"
#include "storage.h"

// For a step that a micro-kernel's loop takes several times over: GCC would
// otherwise call it, once its copies make the loop large.
#if defined(__GNUC__)
#define TAVIK_INLINE_STEP __attribute__((always_inline))
#else
#define TAVIK_INLINE_STEP
#endif

// For a register tile: compiled as a function of its own, so that its
// accumulators get the registers whatever the loop that calls it holds.
// Inlined into a macro-kernel, a tile that needs every vector register had
// one accumulator spilled to the stack, depending on code around it (the
// Y-side products ran 1.7 times slower for it); a call per tile costs
// nothing beside the tile's work.
#if defined(__GNUC__)
#define TAVIK_TILE __attribute__((noinline))
#else
#define TAVIK_TILE
#endif

namespace tavik {

// Panels and scratch are plain arrays of doubles whose sizes the *_size
// functions give for n; the drivers own them (storage.h).

// Squared distances between the rows of a column-major rows-by-cols sample:
// a panel of the sample, then s[i][j] (i < j) for blocks of rows i.
struct DistanceKernels {
    std::size_t (*distance_panel_blocks)(std::size_t rows);
    std::size_t (*distance_panel_size)(std::size_t rows, std::size_t cols);
    void (*pack_distance_panel)(const double* data, std::size_t rows, std::size_t cols, std::size_t first_block,
                                std::size_t last_block, double* panel);
    std::size_t (*distance_scratch_size)();
    void (*squared_distances)(const double* panel, std::size_t rows, std::size_t cols, std::size_t first_row,
                              std::size_t last_row, double* out, double* scratch);
};

// What lets the sums that meet small kernel weights (the Y-side products,
// the weighted sums and the correlation's) run those pieces with subnormal
// numbers flushed, without changing a bit (kernels/small_weights.inc);
// small_weights_for() in small_weights.h makes it. Default: off.
struct SmallWeights {
    // Every value of dx and dy is finite, >= 0, and 0 or at least 2^-511, and
    // every kernel weight finite and >= 0.
    bool enabled = false;
    // Accumulators of at least these absorb every term that flushing changes
    // (the correlation's covariance sums work theirs out per lane block).
    double products_threshold = 0.0, sums_threshold = 0.0, means_threshold = 0.0;
    // Weights below these can give a subnormal term (or are subnormal): a
    // piece whose rows hold one is worth flushing.
    double products_small_weight = 0.0, sums_small_weight = 0.0, correlation_small_weight = 0.0;
    // The largest values of dx and of dy.
    double largest_x = 0.0, largest_y = 0.0;
};

// Y side: m = the products of the kernel rows with the rows of dy, and quad_y.
struct ProductKernels {
    std::size_t (*product_panel_blocks)(std::size_t n);
    std::size_t (*product_panel_size)(std::size_t n);
    void (*pack_product_panel)(const double* dy, std::size_t n, std::size_t first_block, std::size_t last_block,
                               double* panel);
    std::size_t (*product_scratch_size)(std::size_t n);
    void (*dy_kernel_products)(const double* panel, const double* kern, std::size_t n, std::size_t first_row,
                               std::size_t last_row, double* m, double* quad_y, double* scratch,
                               const SmallWeights& small);
};

// X side: quad_xy, cross_xy and quad_x from panels of dx (resampled when
// `resample` is given) and of dx * dy.
struct SumsKernels {
    std::size_t (*sums_panel_blocks)(std::size_t n);
    std::size_t (*sums_panel_size)(std::size_t n);
    void (*pack_sums_panels)(const double* dx, const double* dy, const std::int32_t* resample, std::size_t n,
                             std::size_t first_block, std::size_t last_block, double* x_panel, double* xy_panel);
    std::size_t (*sums_scratch_size)(std::size_t n);
    void (*weighted_sums)(const double* x_panel, const double* xy_panel, const double* kern, const double* m,
                          std::size_t n, std::size_t first_row, std::size_t last_row, double* quad_xy,
                          double* cross_xy, double* quad_x, double* scratch, const SmallWeights& small);
};

// Local conditional distance correlation of the observations
// [first, first + blocks * lanes) that exist, for blocks up to group_blocks,
// with scratch for that many blocks (the size given is that of one).
struct CorrelationKernels {
    std::size_t lanes;         // observations of one lane block
    std::size_t group_blocks;  // the most lane blocks one call computes together
    std::size_t (*correlation_scratch_size)(std::size_t n);
    void (*local_cdcor_lanes)(const double* dx, const double* dy, const double* kern, const double* row_sums,
                              std::size_t n, std::size_t first, std::size_t blocks, double* local,
                              double* scratch, const SmallWeights& small);
};

// The fast statistic's products of rows with a panel (kernels/low_rank.inc).
struct LowRankKernels {
    std::size_t width;       // columns of one block of the panel
    std::size_t panel_rows;  // the most rows one call takes
    void (*rows_times_panel)(const double* const* rows, std::size_t count, const double* panel, std::size_t n,
                             std::size_t blocks, double* out, std::size_t out_stride);
};

// The sums over j of the bandwidth searches' leave-one-out criteria for one
// lane group of observations (kernels/leave_one_out.inc), laid out by
// local_linear.h and bandwidth_cv.h.
struct LeaveOneOutKernels {
    std::size_t lanes;  // observations of one group
    void (*lane_distances)(const double* u, std::size_t q, const double* centre, std::size_t n, double* distance);
    void (*local_design)(const double* v, std::size_t r, const double* centre_line, const double* x,
                         std::size_t m, std::size_t n, double* design);
    void (*local_moments)(const double* weights, const double* design, std::size_t n, std::size_t dim,
                          std::size_t m, double* moments, double* coefficients);
    void (*local_gradient)(const double* weights, const double* design, const double* u, std::size_t n,
                           std::size_t dim, std::size_t m, std::size_t q, const double* g, const double* fitted,
                           const double* ridge_shrink, const double* shrunk, const double* centre,
                           double* gradient);
    void (*cv_sums)(const double* weights, const double* phi, const double* u, std::size_t q, std::size_t n,
                    const double* centre, double* wphi, double* sums, double* weighted_sq, double* plain_sq);
};

// One width's kernel set (kernels/set.inc).
struct MacroKernels {
    const char* name;
    int vector_bits;
    // Rows that one work item of the distances, the products and the
    // weighted sums covers.
    std::size_t row_block;
    DistanceKernels distances;
    ProductKernels products;
    SumsKernels sums;
    CorrelationKernels correlation;
    // The cache blocking in use (chosen from detect_cache_sizes() when the
    // set is first used), and, for the tests and the benchmark only, another
    // one, set on one thread between computations.
    CacheBlocking (*blocking)();
    void (*use_blocking)(const CacheBlocking& blocking);
    LowRankKernels low_rank;
    LeaveOneOutKernels leave_one_out;
};

#define TAVIK_WIDTH_BODY "all.inc"
#include "kernels/each_width.inc"
#undef TAVIK_WIDTH_BODY

}  // namespace tavik
