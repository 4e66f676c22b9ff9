// orvane2-make-parameters <out-dir> [--stats]
//
// Writes a synthetic parameter set (ffnn.bin, cnn1.bin, cnn2.bin,
// cnn1_output.bin, cnn2_output.bin) for builds that have no trained one.
//
// The values are meant to make the networks behave like trained ones on
// ordinary inputs: weights are He-scaled random values, and every batch
// normalisation carries the statistics that a forward pass over an ordinary
// input actually produces at that point, so no stage saturates or dies. The
// output convolution is centred and scaled so that the logistic of each
// output channel spreads over (0, 1).
//
// The files are the same bits on every machine: random values come from the
// integer generator of support/synthetic.h, all arithmetic is IEEE single or
// double precision with a fixed order per value (threads split work by output
// element, never inside a sum), and the only library function whose result
// is written is the correctly rounded square root.
//
// The parts: seeded fills (fills.h), the FFNN block (ffnn_set.h), the CNN
// blocks (cnn_set.h) with their calibration pass (calibration.h), and the
// output tables (output_tables.h).
//
// --stats runs both convolutional networks again on a fresh input of full
// length and the FFNN on one block, and prints how many ReLU outputs are zero
// per stage and how the logistic of each output channel spreads.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "networks/cnn_layout.h"
#include "tools/make_parameters/cnn_set.h"
#include "tools/make_parameters/ffnn_set.h"
#include "tools/make_parameters/output_tables.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the parameter files hold little-endian float32 values");

namespace orvane2 {
namespace make_parameters {
namespace {

bool WriteFile(const std::filesystem::path& dir, const char* name, const float* data,
               size_t floats) {
  // Written under a temporary name and renamed, so that an interrupted build
  // never leaves a short file under the real name.
  const std::filesystem::path path = dir / name;
  const std::filesystem::path temp = dir / (std::string(name) + ".partial");
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "orvane2-make-parameters: cannot create %s\n", temp.c_str());
    return false;
  }
  const bool written = std::fwrite(data, sizeof(float), floats, f) == floats;
  const bool closed = std::fclose(f) == 0;
  std::error_code error;
  if (written && closed) std::filesystem::rename(temp, path, error);
  if (!written || !closed || error) {
    std::fprintf(stderr, "orvane2-make-parameters: cannot write %s\n", path.c_str());
    std::filesystem::remove(temp, error);
    return false;
  }
  return true;
}

int Main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--stats") != 0)) {
    std::fprintf(stderr, "usage: orvane2-make-parameters <out-dir> [--stats]\n");
    return 2;
  }
  const bool stats = argc == 3;
  const std::filesystem::path dir = argv[1];
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "orvane2-make-parameters: cannot create %s: %s\n", dir.c_str(),
                 error.message().c_str());
    return 1;
  }

  {
    FfnnParams ffnn;
    MakeFfnn(&ffnn);
    if (!WriteFile(dir, "ffnn.bin", ffnn.block.data(), ffnn.block.size())) return 1;
    std::printf("ffnn.bin: %zu bytes, He-scaled weights\n", ffnn.block.size() * 4);
    if (stats) FfnnStats(ffnn);
  }

  const CnnSet sets[] = {{"cnn1", Cnn1Layout(), 0xC1000, 1000},
                         {"cnn2", Cnn2Layout(), 0xC2000, 800}};
  const std::vector<float> tables[] = {Cnn1OutputTables(), Cnn2OutputTables()};
  for (int i = 0; i < 2; ++i) {
    const CnnSet& set = sets[i];
    std::vector<float> block;
    FillCnnBlock(set, &block);
    const std::string name = std::string(set.name) + ".bin";
    if (!WriteFile(dir, name.c_str(), block.data(), block.size())) return 1;
    std::printf("%s: %zu bytes, batch normalisation calibrated on %lld ordinary frames\n",
                name.c_str(), block.size() * 4, static_cast<long long>(set.calibration_frames));
    const std::string tables_name = std::string(set.name) + "_output.bin";
    if (!WriteFile(dir, tables_name.c_str(), tables[i].data(), tables[i].size())) return 1;
    std::printf("%s: %zu bytes, output bias, scale and offset\n", tables_name.c_str(),
                tables[i].size() * 4);
    if (stats) {
      CnnStats(set, &block, tables[i],
               i == 0 ? std::vector<int>{0, 1, 2, 3, 4, 5}
                      : std::vector<int>{0, 1, 20, 48, 49, 55, 59, 60, 64, 68, 70});
    }
  }
  return 0;
}

}  // namespace
}  // namespace make_parameters
}  // namespace orvane2

int main(int argc, char** argv) { return orvane2::make_parameters::Main(argc, argv); }
