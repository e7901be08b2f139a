// How fast can this processor run the correlation's covariance sums at all?
// Times their instruction sequence for one pair of k and one vector of four
// observations (the 256-bit set's sequence: 4 broadcasts of distances, 8
// subtractions of which 4 read a row mean, 10 multiplies of which 2 read a
// weight, 6 additions), written out by hand and run on data in the first
// level, with no loop of the package, no call and no cache miss around it:
// its rate is the most the present kernel can reach on this core. Beside
// it, the same arithmetic with fewer loads, to show what the loads cost,
// and a layout with two observations by two parities of k per vector, in
// which one 128-bit broadcast pair of a row serves two vectors.
//
// Each rate is given as a share of the no-FMA peak, measured in the same
// run by independent chains of separate multiplies and adds (as the
// benchmark's probe); each time is the best of many short runs, taken in
// turn, so that a busy host spoils none of them for long.
//
// Build and run (x86-64 with AVX2):
//   g++ -O2 -o /tmp/covariance_bound bench/covariance_bound.cpp && /tmp/covariance_bound
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

// Distances (x from byte 0, y from byte 1024) and the block's arrays: for a
// pair of k, row means of X at +0 (even k) and +64 bytes (odd k), of Y at
// +256 and +320, weights at +512 and +576; 128 bytes further per pair. x
// and y sit at different offsets within a 4 KiB page: on a Zen 3 this
// hand-written sequence ran about a fifth slower with its two broadcasts
// at addresses equal modulo 4 KiB (the compiled kernel, whose rows of dx
// and dy always are, showed no such difference).
alignas(64) double distances[256];
alignas(64) double block[4096];
constexpr int kPairs = 40;  // a piece of 80 k, as the kernels take them

// One parity of one pair: hx = (x - a_j) - a_k, hy = (y - b_j) - b_k,
// wx = w * hx; c += wx * hy, p += wx * hx, q += (w * hy) * hy. Accumulators
// ymm0..5 (c, p, q even in 0, 2, 4; odd in 1, 3, 5), a_j and b_j in ymm6
// and ymm7. GET_X and GET_Y put x and y in registers X and Y; SUB_A and
// SUB_B subtract a_k and b_k.
// clang-format off
#define TERM(GET_X, GET_Y, SUB_A, SUB_B, X, Y, W, W_OFFSET, C, P, Q) \
    GET_X GET_Y                                                      \
    "vsubpd %%ymm6, %%ymm" X ", %%ymm" X "\n" SUB_A                  \
    "vsubpd %%ymm7, %%ymm" Y ", %%ymm" Y "\n" SUB_B                  \
    "vmovupd " W_OFFSET "(%1), %%ymm" W "\n"                         \
    "vmulpd %%ymm" X ", %%ymm" W ", %%ymm11\n"                       \
    "vmulpd %%ymm" Y ", %%ymm11, %%ymm12\n"                          \
    "vaddpd %%ymm12, %%ymm" C ", %%ymm" C "\n"                       \
    "vmulpd %%ymm" X ", %%ymm11, %%ymm11\n"                          \
    "vaddpd %%ymm11, %%ymm" P ", %%ymm" P "\n"                       \
    "vmulpd %%ymm" Y ", %%ymm" W ", %%ymm" W "\n"                    \
    "vmulpd %%ymm" Y ", %%ymm" W ", %%ymm" W "\n"                    \
    "vaddpd %%ymm" W ", %%ymm" Q ", %%ymm" Q "\n"
// Both parities of a pair: x and y of k and k + 1 in ymm8, ymm9 and ymm13,
// ymm14, got by GET_X0 .. GET_Y1; a_k and b_k subtracted by SUB_A0 .. SUB_B1.
#define PAIR(GET_X0, GET_Y0, GET_X1, GET_Y1, SUB_A0, SUB_B0, SUB_A1, SUB_B1)   \
    __asm__ volatile(TERM(GET_X0, GET_Y0, SUB_A0, SUB_B0, "8", "9", "10", "512", "0", "2", "4") \
                     TERM(GET_X1, GET_Y1, SUB_A1, SUB_B1, "13", "14", "15", "576", "1", "3", "5") \
                     :: "r"(x), "r"(b) : CLOBBERS)
#define BROADCASTS "vbroadcastsd (%0), %%ymm8\n", "vbroadcastsd 1024(%0), %%ymm9\n", \
                   "vbroadcastsd 8(%0), %%ymm13\n", "vbroadcastsd 1032(%0), %%ymm14\n"
#define COPIES "vmovapd %%ymm7, %%ymm8\n", "vmovapd %%ymm6, %%ymm9\n", \
               "vmovapd %%ymm7, %%ymm13\n", "vmovapd %%ymm6, %%ymm14\n"
#define MEAN_LOADS "vsubpd (%1), %%ymm8, %%ymm8\n", "vsubpd 256(%1), %%ymm9, %%ymm9\n", \
                   "vsubpd 64(%1), %%ymm13, %%ymm13\n", "vsubpd 320(%1), %%ymm14, %%ymm14\n"
#define MEAN_REGISTERS "vsubpd %%ymm7, %%ymm8, %%ymm8\n", "vsubpd %%ymm6, %%ymm9, %%ymm9\n", \
                       "vsubpd %%ymm7, %%ymm13, %%ymm13\n", "vsubpd %%ymm6, %%ymm14, %%ymm14\n"
// clang-format on

#define EXPAND(MACRO, ...) MACRO(__VA_ARGS__)
#define CLOBBERS                                                                                               \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
        "xmm13", "xmm14", "xmm15", "memory"

enum class Sequence { kernel, no_broadcasts, no_broadcasts_no_means, pair_layout };

template <Sequence S>
double run_seconds(long repeats) {
    const auto t0 = std::chrono::steady_clock::now();
    __asm__ volatile(
        "vxorpd %%ymm0, %%ymm0, %%ymm0\n vxorpd %%ymm1, %%ymm1, %%ymm1\n vxorpd %%ymm2, %%ymm2, %%ymm2\n"
        "vxorpd %%ymm3, %%ymm3, %%ymm3\n vxorpd %%ymm4, %%ymm4, %%ymm4\n vxorpd %%ymm5, %%ymm5, %%ymm5\n"
        "vxorpd %%ymm6, %%ymm6, %%ymm6\n vxorpd %%ymm7, %%ymm7, %%ymm7\n" ::
            : CLOBBERS);
    for (long r = 0; r < repeats; ++r) {
        const double* x = distances;
        const double* b = block;
        for (int pair = 0; pair < kPairs; ++pair, x += 2, b += 16) {
            // (A macro's arguments cannot be given by another macro's
            // expansion directly, hence EXPAND.)
            if constexpr (S == Sequence::kernel) EXPAND(PAIR, BROADCASTS, MEAN_LOADS);
            if constexpr (S == Sequence::no_broadcasts) EXPAND(PAIR, COPIES, MEAN_LOADS);
            if constexpr (S == Sequence::no_broadcasts_no_means) EXPAND(PAIR, COPIES, MEAN_REGISTERS);
            if constexpr (S == Sequence::pair_layout)
                // Two vectors, each two observations by (even k, odd k): one
                // broadcast pair of x and of y for both; c, p, q of the first
                // vector in ymm0, 2, 4, of the second in ymm1, 3, 5; the a_j
                // and b_j pairs of both in ymm6 and ymm7 (a kernel would hold
                // two more).
                __asm__ volatile(
                    "vbroadcastf128 (%0), %%ymm10\n vbroadcastf128 1024(%0), %%ymm11\n"
                    "vsubpd %%ymm6, %%ymm10, %%ymm12\n vsubpd (%1), %%ymm12, %%ymm12\n"
                    "vsubpd %%ymm7, %%ymm11, %%ymm13\n vsubpd 256(%1), %%ymm13, %%ymm13\n"
                    "vmovupd 512(%1), %%ymm14\n vmulpd %%ymm12, %%ymm14, %%ymm15\n"
                    "vmulpd %%ymm13, %%ymm14, %%ymm14\n vmulpd %%ymm13, %%ymm14, %%ymm14\n"
                    "vaddpd %%ymm14, %%ymm4, %%ymm4\n vmulpd %%ymm15, %%ymm13, %%ymm13\n"
                    "vaddpd %%ymm13, %%ymm0, %%ymm0\n vmulpd %%ymm15, %%ymm12, %%ymm12\n"
                    "vaddpd %%ymm12, %%ymm2, %%ymm2\n"
                    "vsubpd %%ymm6, %%ymm10, %%ymm12\n vsubpd 32(%1), %%ymm12, %%ymm12\n"
                    "vsubpd %%ymm7, %%ymm11, %%ymm13\n vsubpd 288(%1), %%ymm13, %%ymm13\n"
                    "vmovupd 544(%1), %%ymm14\n vmulpd %%ymm12, %%ymm14, %%ymm15\n"
                    "vmulpd %%ymm13, %%ymm14, %%ymm14\n vmulpd %%ymm13, %%ymm14, %%ymm14\n"
                    "vaddpd %%ymm14, %%ymm5, %%ymm5\n vmulpd %%ymm15, %%ymm13, %%ymm13\n"
                    "vaddpd %%ymm13, %%ymm1, %%ymm1\n vmulpd %%ymm15, %%ymm12, %%ymm12\n"
                    "vaddpd %%ymm12, %%ymm3, %%ymm3\n" ::"r"(x),
                    "r"(b)
                    : CLOBBERS);
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The peak: 7 multiply and 7 add chains, one operation of each per
// iteration: 14 vector operations.
double probe_seconds(long iterations) {
    const auto t0 = std::chrono::steady_clock::now();
    __asm__ volatile(
        "vxorpd %%ymm14, %%ymm14, %%ymm14\n vxorpd %%ymm15, %%ymm15, %%ymm15\n"
        "vmovapd %%ymm15, %%ymm0\n vmovapd %%ymm15, %%ymm1\n vmovapd %%ymm15, %%ymm2\n"
        "vmovapd %%ymm15, %%ymm3\n vmovapd %%ymm15, %%ymm4\n vmovapd %%ymm15, %%ymm5\n"
        "vmovapd %%ymm15, %%ymm6\n vmovapd %%ymm15, %%ymm7\n vmovapd %%ymm15, %%ymm8\n"
        "vmovapd %%ymm15, %%ymm9\n vmovapd %%ymm15, %%ymm10\n vmovapd %%ymm15, %%ymm11\n"
        "vmovapd %%ymm15, %%ymm12\n vmovapd %%ymm15, %%ymm13\n"
        "1:\n"
        "vmulpd %%ymm14, %%ymm0, %%ymm0\n vaddpd %%ymm15, %%ymm7, %%ymm7\n"
        "vmulpd %%ymm14, %%ymm1, %%ymm1\n vaddpd %%ymm15, %%ymm8, %%ymm8\n"
        "vmulpd %%ymm14, %%ymm2, %%ymm2\n vaddpd %%ymm15, %%ymm9, %%ymm9\n"
        "vmulpd %%ymm14, %%ymm3, %%ymm3\n vaddpd %%ymm15, %%ymm10, %%ymm10\n"
        "vmulpd %%ymm14, %%ymm4, %%ymm4\n vaddpd %%ymm15, %%ymm11, %%ymm11\n"
        "vmulpd %%ymm14, %%ymm5, %%ymm5\n vaddpd %%ymm15, %%ymm12, %%ymm12\n"
        "vmulpd %%ymm14, %%ymm6, %%ymm6\n vaddpd %%ymm15, %%ymm13, %%ymm13\n"
        "dec %0\n jnz 1b\n"
        : "+r"(iterations)
        :
        : CLOBBERS, "cc");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string processor_name() {
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    while (std::getline(info, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

}  // namespace

int run() {
    constexpr long kRepeats = 2000, kProbeIterations = 400000;
    constexpr int kRounds = 1500;
    double best[5] = {1e9, 1e9, 1e9, 1e9, 1e9};
    for (int round = 0; round < kRounds; ++round) {
        best[0] = std::min(best[0], probe_seconds(kProbeIterations));
        best[1] = std::min(best[1], run_seconds<Sequence::kernel>(kRepeats));
        best[2] = std::min(best[2], run_seconds<Sequence::no_broadcasts>(kRepeats));
        best[3] = std::min(best[3], run_seconds<Sequence::no_broadcasts_no_means>(kRepeats));
        best[4] = std::min(best[4], run_seconds<Sequence::pair_layout>(kRepeats));
    }
    // Vector operations per second: 14 per probe iteration, 24 per pair.
    const double peak = 14.0 * kProbeIterations / best[0];
    const double pairs = static_cast<double>(kRepeats) * kPairs;
    std::printf("processor: %s\n", processor_name().c_str());
    std::printf("no-FMA peak: %.1f GFLOP/s (256-bit)\n", 4.0 * peak / 1e9);
    const char* names[] = {"", "covariance terms as the kernel issues them",
                           "  the same, broadcasts replaced by register copies",
                           "  the same, also no row-mean loads (weights only)",
                           "pair layout: one 128-bit broadcast pair for 2 vectors"};
    for (int s = 1; s < 5; ++s)
        std::printf("%-56s %5.1f%% of the peak\n", names[s], 100.0 * 24.0 * pairs / best[s] / peak);
    std::printf("op-mix bound (14 adds and subtractions against 10 multiplies): %.1f%%\n", 100.0 * 12.0 / 14.0);
    return 0;
}

int main() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) {
        std::puts("covariance_bound: this processor has no AVX2");
        return 0;
    }
    return run();
}

#else
int main() {
    std::puts("covariance_bound: needs x86-64 and GCC or Clang");
    return 0;
}
#endif
