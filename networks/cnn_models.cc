// The two convolutional networks as compiled models: their buffer-info
// tables, static descriptions and bodies.

#include <array>
#include <cstdint>
#include <utility>

#include "networks/cnn_body.h"
#include "networks/compiled_models.h"

namespace orvane2 {
namespace {

using xla::cpu_function_runtime::BufferInfo;
using Kind = BufferInfo::Kind;

// MakeTable expands both networks' rows to this one count, so each row table must cover every
// index from 0 to kCnnBuffers - 1 for Entry to find a row.
constexpr int kCnnBuffers = Cnn1Model::kNumBuffers;  // the same frame for both

// A run of buffer-table entries with the same kind and size.
struct BufferRow {
  // A row with first equal to last describes a single buffer; the row 7 to 132 gives all 126
  // stream-layer kernels one kind and size.
  int first, last;  // buffer indices, inclusive
  Kind kind;
  // Bytes are the product of the dimensions in the role times 4 bytes per float, e.g. 7 x 1030 x
  // 512 x 4 = 14766080 for the CNN1 conv1 kernel.
  uint64_t bytes;
  const char* role;
};

// clang-format off
constexpr BufferRow kCnn1Buffers[] = {
    {0,   0,   Kind::kConstant,       14766080, "conv1 kernel, 7 x 1030 x 512"},
    {1,   1,   Kind::kConstant,       4194304,  "aux weights, 4096 x 256"},
    {2,   2,   Kind::kEntryParameter, 4120000,  "input, 1000 x 1030"},
    {3,   3,   Kind::kConstant,       1572864,  "conv2 kernel, 3 x 512 x 256"},
    {4,   4,   Kind::kConstant,       786432,   "conv3 kernel, 3 x 256 x 256"},
    {5,   5,   Kind::kConstant,       393216,   "up1 kernel, 3 x 256 x 128"},
    {6,   6,   Kind::kConstant,       98304,    "up2 kernel, 3 x 128 x 64"},
    {7,   132, Kind::kConstant,       49152,    "stream-layer kernels, 3 x 64 x 64"},
    {133, 133, Kind::kTempBuffer,     24000,    "output, 1000 x 6; work space before the mapping"},
    {134, 134, Kind::kConstant,       10752,    "output-convolution kernel, 7 x 64 x 6"},
    {135, 135, Kind::kTempBuffer,     8,        "result tuple"},
    {136, 136, Kind::kTempBuffer,     4998912,  "activation arena"},
};

// The order here differs from CNN1: the input sits at index 5 rather than 2, and the
// output-convolution kernel comes before the output buffer, so the body takes these positions from
// the model through Indices rather than from fixed numbers.
constexpr BufferRow kCnn2Buffers[] = {
    {0,   0,   Kind::kConstant,       29704192, "conv1 kernel, 7 x 1036 x 1024"},
    {1,   1,   Kind::kConstant,       16777216, "aux weights, 4096 x 1024"},
    {2,   2,   Kind::kConstant,       12582912, "conv2 kernel, 3 x 1024 x 1024"},
    {3,   3,   Kind::kConstant,       12582912, "conv3 kernel, 3 x 1024 x 1024"},
    {4,   4,   Kind::kConstant,       6291456,  "up1 kernel, 3 x 1024 x 512"},
    {5,   5,   Kind::kEntryParameter, 3315200,  "input, 800 x 1036"},
    {6,   6,   Kind::kConstant,       1572864,  "up2 kernel, 3 x 512 x 256"},
    {7,   132, Kind::kConstant,       786432,   "stream-layer kernels, 3 x 256 x 256"},
    {133, 133, Kind::kConstant,       508928,   "output-convolution kernel, 7 x 256 x 71"},
    {134, 134, Kind::kTempBuffer,     227200,   "output, 800 x 71; work space before the mapping"},
    {135, 135, Kind::kTempBuffer,     8,        "result tuple"},
    {136, 136, Kind::kTempBuffer,     15798272, "activation arena"},
};
// clang-format on

template <size_t kRows>
constexpr BufferInfo Entry(const BufferRow (&rows)[kRows], int index) {
  // Linear scan over the rows; the first row whose inclusive range holds the index decides the
  // entry. Constant rows, and any other kind, fall to the default branch, and the entry parameter
  // is numbered 0, the only parameter.
  for (const BufferRow& row : rows) {
    if (index < row.first || index > row.last) continue;
    switch (row.kind) {
      case Kind::kEntryParameter:
        return BufferInfo::MakeEntryParameter(row.bytes, 0);
      case Kind::kTempBuffer:
        return BufferInfo::MakeTempBuffer(row.bytes);
      default:
        return BufferInfo::MakeConstant(row.bytes);
    }
  }
  return BufferInfo::MakeOnStackBuffer(0);  // unreachable: the rows cover every index
}

// The pack expansion calls Entry once per index from 0 upwards, so the array holds the buffer
// infos in buffer-index order.
template <size_t kRows, size_t... kIndex>
std::array<BufferInfo, sizeof...(kIndex)> Expand(const BufferRow (&rows)[kRows],
                                                 std::index_sequence<kIndex...>) {
  return {{Entry(rows, static_cast<int>(kIndex))...}};
}

template <size_t kRows>
std::array<BufferInfo, kCnnBuffers> MakeTable(const BufferRow (&rows)[kRows]) {
  return Expand(rows, std::make_index_sequence<kCnnBuffers>());
}

// Gathers the input, output, result-tuple and arena indices of one model, so RunCnnBody can find
// those buffers whichever order the model's table uses.
template <typename Model>
constexpr CnnBufferIndices Indices() {
  return CnnBufferIndices{Model::kArgBuffer, Model::kOutputBuffer, Model::kResultBuffer,
                          Model::kArenaBuffer};
}

// What each network brings to the shared frame: its buffer table, its
// parameter view and its body.
template <CnnId>
struct CnnParts;

template <>
struct CnnParts<CnnId::kCnn1> {
  static std::array<BufferInfo, kCnnBuffers> Table() { return MakeTable(kCnn1Buffers); }
  static const CnnNetwork& Network() { return Cnn1Network(); }
  // The raw function the static data points at; the runtime calls it with the buffer array
  // described by Table.
  static constexpr XlaCompiledCpuFunction::RawFunction kBody = CNN1Body;
};

template <>
struct CnnParts<CnnId::kCnn2> {
  static std::array<BufferInfo, kCnnBuffers> Table() { return MakeTable(kCnn2Buffers); }
  static const CnnNetwork& Network() { return Cnn2Network(); }
  static constexpr XlaCompiledCpuFunction::RawFunction kBody = CNN2Body;
};

}  // namespace

// Built once on first call, as a function-local static, from the shape, the parameter view over
// the embedded block and the compile-time plan.
const CnnNetwork& Cnn1Network() {
  static const CnnNetwork network{kCnn1Shape, Cnn1Params(), &Cnn1Plan()};
  return network;
}

const CnnNetwork& Cnn2Network() {
  static const CnnNetwork network{kCnn2Shape, Cnn2Params(), &Cnn2Plan()};
  return network;
}

// Only the run options and the buffer array are passed on; the body reads input and writes output
// through the buffer indices of Cnn1Model.
void CNN1Body(void* result, const xla::ExecutableRunOptions* run_options, const void** args,
              void** buffers, XlaCustomCallStatus* status, int64_t* profile_counters) {
  RunCnnBody(Cnn1Network(), run_options, buffers, Indices<Cnn1Model>());
}

void CNN2Body(void* result, const xla::ExecutableRunOptions* run_options, const void** args,
              void** buffers, XlaCustomCallStatus* status, int64_t* profile_counters) {
  RunCnnBody(Cnn2Network(), run_options, buffers, Indices<Cnn2Model>());
}

template <CnnId kId, int kArg, int kOutput>
const BufferInfo* CompiledCnn<kId, kArg, kOutput>::BufferInfoTable() {
  // Built once per instantiation and kept for the program's life, so the pointer returned here
  // stays valid for the static data that holds it.
  static const std::array<BufferInfo, kCnnBuffers> table = CnnParts<kId>::Table();
  return table.data();
}

template <CnnId kId, int kArg, int kOutput>
XlaCompiledCpuFunction::StaticData CompiledCnn<kId, kArg, kOutput>::BuildStaticData() {
  // One entry parameter, so this table has one element naming the input buffer; it is static so it
  // outlives this call.
  static const int32_t kArgIndexTable[1] = {kArgBuffer};
  // Settle the parameter view now, so that no run is the first to build it.
  CnnParts<kId>::Network();
  return MakeStaticData(CnnParts<kId>::kBody, BufferInfoTable(), kNumBuffers, kArgIndexTable,
                        kResultBuffer);
}

template <CnnId kId, int kArg, int kOutput>
const XlaCompiledCpuFunction::StaticData& CompiledCnn<kId, kArg, kOutput>::StaticData() {
  // A throwing build leaves the static unset and the next call tries again.
  static const XlaCompiledCpuFunction::StaticData data = BuildStaticData();
  return data;
}

// The member definitions live only in this file, so these two instantiations are the only
// CompiledCnn combinations other files can link against.
template class CompiledCnn<CnnId::kCnn1, Cnn1Model::kArgBuffer, Cnn1Model::kOutputBuffer>;
template class CompiledCnn<CnnId::kCnn2, Cnn2Model::kArgBuffer, Cnn2Model::kOutputBuffer>;

}  // namespace orvane2
