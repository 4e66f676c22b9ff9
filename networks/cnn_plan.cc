/*
 * Builds at compile time, for each network, a placement of every tensor and coefficient vector of
 * a run in the activation arena or the output buffer. Tensors gives each one its size and the
 * inclusive range of steps it is alive, from the shape and the output mapping; Place then assigns
 * byte offsets first-fit in table order so that entries alive at the same step in one buffer never
 * overlap. Static asserts check that both plans fit the buffer sizes and put the output at offset
 * 0. DescribeCnnPlan renders a plan as a table and as per-buffer pictures for reading.
 */
#include "networks/cnn_plan.h"

#include <cstdio>
#include <string>

namespace orvane2 {
namespace {

using namespace cnn_step;

constexpr CnnBuffer kArena = CnnBuffer::kArena;
constexpr CnnBuffer kOut = CnnBuffer::kOutput;

constexpr const char* kStateNames[kStreams] = {"state 0", "state 1", "state 2", "state 3"};
constexpr const char* kHiddenNames[kStreams] = {"hidden 0", "hidden 1", "hidden 2", "hidden 3"};
// Listed in kCrossPairs order, so kCrossNames[i] labels the tensor for kCrossPairs[i].
constexpr const char* kCrossNames[10] = {"cross 0->0", "cross 1->0", "cross 0->1", "cross 1->1",
                                         "cross 2->1", "cross 1->2", "cross 2->2", "cross 3->2",
                                         "cross 2->3", "cross 3->3"};

using Entries = std::array<CnnPlanEntry, kNumCnnTensors>;

// The offset is left at 0 for Place to fill; bytes count 4 per float, so 64 floats give 256 bytes.
constexpr void Set(Entries& entries, CnnTensor tensor, const char* name, CnnBuffer buffer,
                   int64_t floats, int first_step, int last_step) {
  entries[static_cast<int>(tensor)] =
      CnnPlanEntry{name, buffer, 0, floats * 4, first_step, last_step};
}

// Every tensor of a run with the steps that write it first and read it last.
// Offsets are left to Place.
constexpr Entries Tensors(const CnnShape& s, CnnOutputMapping mapping) {
  // CNN1 writes the convolution result into the output buffer and its logistics into the arena,
  // then maps them into the output; CNN2 keeps the result in the arena and writes the output from
  // the logistic step.
  const bool two_pass = mapping == CnnOutputMapping::kCnn1;
  const int64_t T = s.T, C = s.C, N = s.N, K = s.K;
  Entries t{};
  using X = CnnTensor;
  // clang-format off
  //      tensor          name                          buffer  floats            first          last
  Set(t, X::kOutput,      "output",                     kOut,   N * K,            two_pass ? kRangeMap : kLogistic, kResult);
  // Front stage.
  Set(t, X::kAuxInput,    "aux input",                  kArena, T * kAuxWidth,    kGather,       kAuxProduct);
  // Kept alive through the second layer's update step, so nothing is placed over it before then.
  Set(t, X::kAuxProduct,  "aux product",                kArena, T * 4 * C,        kAuxProduct,   Update(2));
  Set(t, X::kConv1Out,    "conv1 output",               kArena, N * s.C1,         kConv1,        kBn1);
  Set(t, X::kAct1,        "first activation",           kArena, N * s.C1,         kBn1,          kConv2);
  // Conv2 halves the length; the integer division gives 500 rows for an N of 1000.
  Set(t, X::kConv2Out,    "conv2 output",               kArena, N / 2 * s.C2,     kConv2,        kBn2);
  Set(t, X::kAct2,        "second activation",          kArena, N / 2 * s.C2,     kBn2,          kConv3);
  // Four streams of C channels side by side, split into the four states at the initial-states
  // step.
  Set(t, X::kConv3Out,    "conv3 output",               kArena, T * 4 * C,        kConv3,        kInitialStates);
  // Stream layers: states are updated in place; each hidden convolution
  // writes its stream's hidden activation, which its BN then overwrites.
  for (int k = 0; k < kStreams; ++k) {
    Set(t, StateTensor(k),  kStateNames[k],             kArena, T * C,            kInitialStates, kConcat);
  }
  for (int n = 0; n < kStreams; ++n) {
    // One slot per stream serves all layers: live from layer 1's hidden step to the last layer's
    // cross step, so every layer reuses the same bytes.
    Set(t, HiddenTensor(n), kHiddenNames[n],            kArena, T * C,            Hidden(1),     Cross(kLayers));
  }
  for (int i = 0; i < 10; ++i) {
    Set(t, CrossTensor(kCrossPairs[i].from, kCrossPairs[i].to), kCrossNames[i],
                                                        kArena, T * C,            Cross(1),      kConcat);
  }
  // Tail stage and output mapping.
  Set(t, X::kConcat,      "concatenated state",         kArena, T * 4 * C,        kConcat,       kUp1);
  // Up1 doubles the length and gives 2C channels.
  Set(t, X::kUp1Out,      "up1 output",                 kArena, 2 * T * 2 * C,    kUp1,          kUp1Bn);
  Set(t, X::kUp1Act,      "first upsampled activation", kArena, 2 * T * 2 * C,    kUp1Bn,        kUp2);
  Set(t, X::kUp2Out,      "up2 output",                 kArena, N * C,            kUp2,          kUp2Bn);
  Set(t, X::kUp2Act,      "second upsampled activation", kArena, N * C,           kUp2Bn,        kOutputConv);
  // With two passes the result sits in the output buffer until the logistic step; the output is
  // first written at the range-map step, after it, so their step ranges never meet and they may
  // share bytes.
  Set(t, X::kOutputConv,  "output-convolution result",  two_pass ? kOut : kArena,
                                                                N * K,            kOutputConv,   two_pass ? kLogistic : kRangeMap);
  if (two_pass) {
    Set(t, X::kSigma,     "logistics",                  kArena, N * K,            kLogistic,     kRangeMap);
  } else {
    // Zero floats and no buffer make Place skip this entry and PeakBytes ignore it.
    Set(t, X::kSigma,     "logistics (not used)",       CnnBuffer::kNone, 0,      kLogistic,     kLogistic);
  }
  // Coefficient vectors, in the output buffer while it is free.
  Set(t, X::kCoefBn1,     "BN1 coefficients",           kOut,   s.C1,             kBn1,          kBn1);
  Set(t, X::kCoefBn2,     "BN2 coefficients",           kOut,   s.C2,             kBn2,          kBn2);
  Set(t, X::kCoefBn3,     "BN3 coefficients",           kOut,   4 * C,            kBn3Coefficients, kInitialStates);
  Set(t, X::kCoefHidden,  "hidden BN coefficients",     kOut,   C,                Hidden(1),     Hidden(kLayers));
  // Layer 9's state BNs use the wider vector at the concatenation step instead, so this one ends
  // at layer 8's update.
  Set(t, X::kCoefState,   "state BN coefficients",      kOut,   C,                Update(1),     Update(kLayers - 1));
  Set(t, X::kCoefLast,    "layer-9 state BN coefficients", kOut, 4 * C,           kConcat,       kConcat);
  Set(t, X::kCoefUp1,     "up1 BN coefficients",        kOut,   2 * C,            kUp1Bn,        kUp1Bn);
  Set(t, X::kCoefUp2,     "up2 BN coefficients",        kOut,   C,                kUp2Bn,        kUp2Bn);
  // clang-format on
  return t;
}

// Rounds a non-negative size up to a multiple of 64: 100 gives 128, 128 stays 128.
constexpr int64_t AlignUp(int64_t v) {
  return (v + kCnnPlanAlign - 1) / kCnnPlanAlign * kCnnPlanAlign;
}

// Inclusive step ranges: [3,3] and [3,4] count as alive together, so a tensor read last at a step
// never shares bytes with one first written at that same step; [3,3] and [4,5] do not.
constexpr bool LiveTogether(const CnnPlanEntry& a, const CnnPlanEntry& b) {
  return a.buffer == b.buffer && a.first_step <= b.last_step && b.first_step <= a.last_step;
}

// Whether entry i can take `offset` without touching an entry before it that
// is alive at the same time.
constexpr bool FreeAt(const Entries& e, int i, int64_t offset) {
  // Only earlier entries have offsets yet; zero-byte entries take no space and are passed over.
  for (int j = 0; j < i; ++j) {
    if (e[j].bytes == 0 || !LiveTogether(e[i], e[j])) continue;
    // Half-open byte ranges: [0,256) and [256,512) touch but do not overlap, so the candidate is
    // still free.
    if (offset < e[j].offset + e[j].bytes && e[j].offset < offset + e[i].bytes) return false;
  }
  return true;
}

// First fit in table order: each tensor takes the lowest aligned offset, 0 or
// the end of a tensor alive with it, where it collides with none placed
// before it.
constexpr CnnPlan Place(CnnOutputMapping mapping, const CnnShape& shape, int64_t arena_bytes) {
  // The output buffer holds N x K floats, 4 bytes each; all offsets start at 0.
  CnnPlan plan{mapping, arena_bytes, shape.N * shape.K * 4, Tensors(shape, mapping)};
  Entries& e = plan.entries;
  for (int i = 0; i < kNumCnnTensors; ++i) {
    if (e[i].bytes == 0) continue;
    int64_t best = -1;
    // Candidates are 0 (j = -1) and the aligned end of each earlier entry alive with this one; one
    // not below the best found so far is not checked. The end of the live entry reaching furthest
    // is always free, so best never stays -1.
    for (int j = -1; j < i; ++j) {
      if (j >= 0 && (e[j].bytes == 0 || !LiveTogether(e[i], e[j]))) continue;
      const int64_t candidate = j < 0 ? 0 : AlignUp(e[j].offset + e[j].bytes);
      if (best >= 0 && candidate >= best) continue;
      if (FreeAt(e, i, candidate)) best = candidate;
    }
    e[i].offset = best;
  }
  return plan;
}

// Both arena sizes equal the activation-arena entries of the buffer tables, and the output sizes N
// x K x 4 equal their output entries.
constexpr CnnPlan kCnn1Plan = Place(CnnOutputMapping::kCnn1, kCnn1Shape, 4998912);
constexpr CnnPlan kCnn2Plan = Place(CnnOutputMapping::kCnn2, kCnn2Shape, 15798272);

// These fail the build if the first-fit placement outgrows the buffer sizes the models declare.
static_assert(kCnn1Plan.PeakBytes(CnnBuffer::kArena) <= kCnn1Plan.arena_bytes);
static_assert(kCnn1Plan.PeakBytes(CnnBuffer::kOutput) <= kCnn1Plan.output_bytes);
static_assert(kCnn2Plan.PeakBytes(CnnBuffer::kArena) <= kCnn2Plan.arena_bytes);
static_assert(kCnn2Plan.PeakBytes(CnnBuffer::kOutput) <= kCnn2Plan.output_bytes);
static_assert(kCnn1Plan[CnnTensor::kOutput].offset == 0 &&
              kCnn2Plan[CnnTensor::kOutput].offset == 0);

const char* BufferName(CnnBuffer b) {
  switch (b) {
    case CnnBuffer::kArena:
      return "arena";
    case CnnBuffer::kOutput:
      return "output";
    case CnnBuffer::kNone:
      break;
  }
  return "-";
}

// The modulo keeps the index within the 62 symbols; with 41 tensors each gets its own symbol.
char Symbol(int i) {
  static const char kSymbols[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  return kSymbols[i % (sizeof(kSymbols) - 1)];
}

// One text row per step and 96 columns; each column covers the buffer size divided by 96, rounded
// up, e.g. 52072 bytes for the CNN1 arena. Where tensors meet in a column, the later one's symbol
// wins.
void AppendPicture(const CnnPlan& plan, CnnBuffer buffer, int64_t buffer_bytes, std::string* out) {
  constexpr int kColumns = 96;
  char line[256];
  std::snprintf(line, sizeof line,
                "\n%s buffer, %lld bytes, one column = %lld bytes; rows are steps\n",
                BufferName(buffer), static_cast<long long>(buffer_bytes),
                static_cast<long long>((buffer_bytes + kColumns - 1) / kColumns));
  *out += line;
  for (int step = 0; step < cnn_step::kCount; ++step) {
    std::string row(kColumns, '.');
    for (int i = 0; i < kNumCnnTensors; ++i) {
      const CnnPlanEntry& e = plan.entries[i];
      if (e.buffer != buffer || e.bytes == 0 || step < e.first_step || step > e.last_step) continue;
      // Byte positions are scaled down with floor division: in the CNN1 arena a tensor at offset
      // 52072 of 52072 bytes ends at byte 104143, which maps to column 1, so it fills column 1
      // only.
      const int64_t first = e.offset * kColumns / buffer_bytes;
      const int64_t last = (e.offset + e.bytes - 1) * kColumns / buffer_bytes;
      for (int64_t c = first; c <= last && c < kColumns; ++c) row[c] = Symbol(i);
    }
    std::snprintf(line, sizeof line, "%3d |", step);
    *out += line + row + "|\n";
  }
}

}  // namespace

const CnnPlan& Cnn1Plan() { return kCnn1Plan; }
const CnnPlan& Cnn2Plan() { return kCnn2Plan; }

// A header, one line per tensor marked with its picture symbol, the peak use of each buffer
// against its size, then the arena and output-buffer pictures.
std::string DescribeCnnPlan(const CnnPlan& plan) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "   %-31s %-7s %10s %10s %6s %5s\n", "tensor", "buffer",
                "offset", "bytes", "first", "last");
  out += line;
  for (int i = 0; i < kNumCnnTensors; ++i) {
    const CnnPlanEntry& e = plan.entries[i];
    std::snprintf(line, sizeof line, "%c  %-31s %-7s %10lld %10lld %6d %5d\n", Symbol(i), e.name,
                  BufferName(e.buffer), static_cast<long long>(e.offset),
                  static_cast<long long>(e.bytes), e.first_step, e.last_step);
    out += line;
  }
  std::snprintf(line, sizeof line,
                "peak: arena %lld of %lld bytes, output buffer %lld of %lld bytes\n",
                static_cast<long long>(plan.PeakBytes(CnnBuffer::kArena)),
                static_cast<long long>(plan.arena_bytes),
                static_cast<long long>(plan.PeakBytes(CnnBuffer::kOutput)),
                static_cast<long long>(plan.output_bytes));
  out += line;
  AppendPicture(plan, CnnBuffer::kArena, plan.arena_bytes, &out);
  AppendPicture(plan, CnnBuffer::kOutput, plan.output_bytes, &out);
  return out;
}

}  // namespace orvane2
