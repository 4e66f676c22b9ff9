// orvane2-host: loads liborvane2 the way a synthesis engine does (dlopen, the
// six entry points, the handle token) and runs its networks on a raw float32
// input, printing timings and a summary of the output.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "orvane2/orvane2.h"
#include "support/synthetic.h"

namespace {

using InitializeFn = int32_t (*)(int32_t, char*);
using FinalizeFn = void (*)(void*);
using RunFn = int32_t (*)(void*, const float*, float*);

// Seed of the built-in input; fixed so that runs of the tool can be compared.
constexpr uint64_t kBuiltInSeed = 20220928;

// Sizes per run. The input holds frames x input_features floats and the output frames x
// output_values floats, both frame after frame.
struct Network {
  const char* name;
  const char* symbol;
  int64_t frames;
  int64_t input_features;
  int64_t output_values;
  int64_t input_floats() const { return frames * input_features; }
  int64_t output_floats() const { return frames * output_values; }
};

// The order matters. main resolves kNetworks[i].symbol into runs[i], and it picks the selected
// network by comparing addresses with &kNetworks[i].
const Network kNetworks[] = {
    {"ffnn", "RunFFNN", 50, 615, 1024},
    {"cnn1", "RunCNN1", 1000, 1030, 6},
    {"cnn2", "RunCNN2", 800, 1036, 71},
};
// These assertions tie the table to the sizes that the library's header declares, so a change on
// either side fails the build.
static_assert(50 * 615 == ORVANE2_FFNN_INPUT_FLOATS && 50 * 1024 == ORVANE2_FFNN_OUTPUT_FLOATS,
              "FFNN sizes");
static_assert(1000 * 1030 == ORVANE2_CNN1_INPUT_FLOATS && 1000 * 6 == ORVANE2_CNN1_OUTPUT_FLOATS,
              "CNN1 sizes");
static_assert(800 * 1036 == ORVANE2_CNN2_INPUT_FLOATS && 800 * 71 == ORVANE2_CNN2_OUTPUT_FLOATS,
              "CNN2 sizes");

// A zero threads and an empty library are filled in by main: the hardware thread count, and
// liborvane2.so beside the tool.
struct Options {
  std::string library;
  int32_t threads = 0;
  const Network* network = nullptr;  // null: every network once
  std::string input;
  std::string output;
  int repeat = 1;
};

void PrintUsage(FILE* to) {
  std::fprintf(to,
               "usage: orvane2-host [options]\n"
               "\n"
               "Loads liborvane2, creates an instance, runs networks on float32 arrays and\n"
               "prints timings and an output summary. Without --network every network runs\n"
               "once on its built-in input.\n"
               "\n"
               "  --library PATH   the library to load (default: liborvane2.so beside this tool)\n"
               "  --threads N      worker threads of the instance (default: hardware threads)\n"
               "  --network NAME   ffnn, cnn1 or cnn2\n"
               "  --input FILE     raw little-endian float32 input of the network's size\n"
               "                   (default: a built-in deterministic input)\n"
               "  --output FILE    write the raw float32 output here\n"
               "  --repeat N       timed runs per network, after one untimed warm-up run when\n"
               "                   N > 1 (default: 1)\n"
               "  --help           this text\n");
}

// Accepts plain decimal digits only, with no sign, space or separator. At most 18 digits keeps v *
// 10 + digit inside int64_t, since 18 nines are below 2^63. Zero and values above max are refused,
// so "0", "+3" and "" all return false.
bool ParsePositive(const std::string& text, int64_t max, int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > max) return false;
  *value = v;
  return true;
}

// readlink does not terminate the path, so one byte is kept for the terminator. A tool at "/tool"
// yields "/". A failed readlink yields ".".
std::string ExecutableDirectory() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string s(path);
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash == 0 ? 1 : slash);
}

// Returns 0 to go on, 1 after --help, 2 after a bad argument.
int ParseArguments(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 1;
    }
    std::string value;
    const size_t eq = arg.find('=');
    // Any "--" argument with an '=' is split here, even an unknown one. An unknown one then
    // reaches the final else and is reported whole, from argv.
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg == "--library" || arg == "--threads" || arg == "--network" || arg == "--input" ||
               arg == "--output" || arg == "--repeat") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orvane2-host: %s needs a value\n", arg.c_str());
        return 2;
      }
      value = argv[++i];
    }

    if (arg == "--library") {
      options->library = value;
    } else if (arg == "--threads") {
      int64_t n;
      if (!ParsePositive(value, std::numeric_limits<int32_t>::max(), &n)) {
        std::fprintf(stderr, "orvane2-host: --threads wants a positive integer, got '%s'\n",
                     value.c_str());
        return 2;
      }
      options->threads = static_cast<int32_t>(n);
    } else if (arg == "--network") {
      // Reset first, so that an unknown name after a valid --network is still refused rather than
      // keeping the earlier choice.
      options->network = nullptr;
      for (const Network& net : kNetworks) {
        if (value == net.name) options->network = &net;
      }
      if (options->network == nullptr) {
        std::fprintf(stderr, "orvane2-host: unknown network '%s' (ffnn, cnn1 or cnn2)\n",
                     value.c_str());
        return 2;
      }
    } else if (arg == "--input") {
      options->input = value;
    } else if (arg == "--output") {
      options->output = value;
    } else if (arg == "--repeat") {
      int64_t n;
      if (!ParsePositive(value, 1000000, &n)) {
        std::fprintf(stderr, "orvane2-host: --repeat wants a positive integer, got '%s'\n",
                     value.c_str());
        return 2;
      }
      options->repeat = static_cast<int>(n);
    } else {
      std::fprintf(stderr, "orvane2-host: unknown argument '%s' (try --help)\n", argv[i]);
      return 2;
    }
  }
  // A file's size and layout belong to one network, so a file makes no sense when every network
  // runs.
  if (options->network == nullptr && (!options->input.empty() || !options->output.empty())) {
    std::fprintf(stderr, "orvane2-host: --input and --output need --network\n");
    return 2;
  }
  return 0;
}

// Opening at the end lets tellg give the file size. The size must match exactly, so for cnn1 the
// file must hold 1000 x 1030 x 4 = 4,120,000 bytes. The stream then seeks back to the start to
// read.
bool ReadInput(const std::string& path, const Network& net, std::vector<float>* data) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "orvane2-host: cannot open input file '%s'\n", path.c_str());
    return false;
  }
  const std::streamoff found = in.tellg();
  const std::streamoff expected = net.input_floats() * static_cast<std::streamoff>(sizeof(float));
  if (found != expected) {
    std::fprintf(stderr,
                 "orvane2-host: input file '%s' has the wrong size for %s: expected %lld bytes "
                 "(%lld x %lld float32), found %lld bytes\n",
                 path.c_str(), net.name, static_cast<long long>(expected),
                 static_cast<long long>(net.frames), static_cast<long long>(net.input_features),
                 static_cast<long long>(found));
    return false;
  }
  data->resize(static_cast<size_t>(net.input_floats()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(data->data()), expected)) {
    std::fprintf(stderr, "orvane2-host: cannot read input file '%s'\n", path.c_str());
    return false;
  }
  return true;
}

// Truncates any existing file. The stream is closed before its state is checked, so a failure
// while flushing also counts as a failure to write.
bool WriteOutput(const std::string& path, const std::vector<float>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size() * sizeof(float)));
  out.close();
  if (!out) {
    std::fprintf(stderr, "orvane2-host: cannot write output file '%s'\n", path.c_str());
    return false;
  }
  return true;
}

// NaNs are counted apart and kept out of the min, max and mean. Infinities are kept, so those
// three can come out infinite.
void PrintSummary(const std::vector<float>& out) {
  int64_t nan = 0, finite_or_inf = 0;
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  double sum = 0.0;
  for (float v : out) {
    if (std::isnan(v)) {
      ++nan;
      continue;
    }
    ++finite_or_inf;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    sum += v;
  }
  if (finite_or_inf == 0) {
    std::printf("  output: count %zu, every value NaN\n", out.size());
    return;
  }
  std::printf("  output: count %zu, min %.6g, max %.6g, mean %.6g, NaN %lld\n", out.size(), lo, hi,
              sum / static_cast<double>(finite_or_inf), static_cast<long long>(nan));
}

// Runs one network as the options say; false after a failure it reported.
bool RunNetwork(const Network& net, RunFn run, void* handle, const Options& options) {
  std::vector<float> input;
  std::string source;
  if (!options.input.empty()) {
    if (!ReadInput(options.input, net, &input)) return false;
    source = "file " + options.input;
  } else {
    input.resize(static_cast<size_t>(net.input_floats()));
    orvane2::synthetic::FillOrdinaryInput(input.data(), net.frames, net.input_features,
                                          kBuiltInSeed);
    source = "built-in input";
  }
  std::vector<float> output(static_cast<size_t>(net.output_floats()));

  std::printf("%s: %lld x %lld in (%s), %lld x %lld out\n", net.name,
              static_cast<long long>(net.frames), static_cast<long long>(net.input_features),
              source.c_str(), static_cast<long long>(net.frames),
              static_cast<long long>(net.output_values));
  // Runs one untimed warm-up only when more than one run is asked for, so a single run measures
  // the first call.
  if (options.repeat > 1 && run(handle, input.data(), output.data()) != 1) {
    std::fprintf(stderr, "orvane2-host: %s returned failure\n", net.symbol);
    return false;
  }
  std::vector<double> ms;
  for (int r = 0; r < options.repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t ok = run(handle, input.data(), output.data());
    const auto stop = std::chrono::steady_clock::now();
    if (ok != 1) {
      std::fprintf(stderr, "orvane2-host: %s returned failure\n", net.symbol);
      return false;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  // For --repeat 4 the four sorted times give a median equal to the mean of the second and third.
  // After the sort, ms[0] is the minimum.
  const double median = n % 2 ? ms[n / 2] : 0.5 * (ms[n / 2 - 1] + ms[n / 2]);
  std::printf("  time per run: median %.3f ms, min %.3f ms over %zu run%s%s\n", median, ms[0], n,
              n == 1 ? "" : "s", options.repeat > 1 ? " (after one warm-up run)" : "");
  PrintSummary(output);
  if (!options.output.empty()) {
    if (!WriteOutput(options.output, output)) return false;
    std::printf("  wrote %zu floats to %s\n", output.size(), options.output.c_str());
  }
  return true;
}

// dlerror is cleared first, because only a fresh error after dlsym tells a missing symbol apart
// from one whose value is null. A null symbol is refused as well.
template <typename Fn>
bool Resolve(void* library, const char* name, Fn* fn) {
  dlerror();
  void* symbol = dlsym(library, name);
  const char* error = dlerror();
  if (error != nullptr || symbol == nullptr) {
    std::fprintf(stderr, "orvane2-host: the library has no entry point %s: %s\n", name,
                 error != nullptr ? error : "null symbol");
    return false;
  }
  *fn = reinterpret_cast<Fn>(symbol);
  return true;
}

}  // namespace

// Returns 0 on success or after --help, 2 on a bad argument, and 1 when loading, resolving,
// Initialize or any run fails.
int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseArguments(argc, argv, &options);
  if (parsed == 1) return 0;
  if (parsed != 0) return 2;
  if (options.library.empty()) options.library = ExecutableDirectory() + "/liborvane2.so";
  if (options.threads == 0) {
    options.threads = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  }

  // RTLD_NOW resolves every symbol of the library at load time, so unresolved dependencies fail
  // here rather than during a run.
  void* library = dlopen(options.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "orvane2-host: cannot load %s: %s\n", options.library.c_str(), dlerror());
    return 1;
  }
  InitializeFn initialize;
  FinalizeFn finalize;
  RunFn runs[3];
  bool resolved =
      Resolve(library, "Initialize", &initialize) && Resolve(library, "Finalize", &finalize);
  // All three run entries must resolve, even when --network picks only one of them.
  for (int i = 0; i < 3 && resolved; ++i)
    resolved = Resolve(library, kNetworks[i].symbol, &runs[i]);
  if (!resolved) {
    dlclose(library);
    return 1;
  }

  std::printf("library %s\nthreads %d\n", options.library.c_str(), options.threads);
  std::fflush(stdout);
  char token[ORVANE2_TOKEN_BYTES];
  // Only a return of exactly 1 counts as success; the token is read only after it.
  if (initialize(options.threads, token) != 1) {
    std::fprintf(stderr,
                 "orvane2-host: Initialize(%d) failed (the thread count must be 1 to %d, and "
                 "an instance needs about 50 MB besides its threads)\n",
                 options.threads, ORVANE2_MAX_THREADS);
    dlclose(library);
    return 1;
  }
  void* const handle = orvane2_handle_from_token(token);
  if (handle == nullptr) {
    // The instance cannot be released without its handle; the process ends anyway.
    std::fprintf(stderr, "orvane2-host: the handle token of Initialize is not readable\n");
    return 1;
  }

  bool ok = true;
  // Stops at the first network that fails. When --network is given, the other networks are
  // skipped.
  for (int i = 0; i < 3 && ok; ++i) {
    if (options.network != nullptr && options.network != &kNetworks[i]) continue;
    ok = RunNetwork(kNetworks[i], runs[i], handle, options);
    std::fflush(stdout);
  }
  // The instance is released before dlclose, while the library's code that frees it is still
  // mapped.
  finalize(handle);
  dlclose(library);
  return ok ? 0 : 1;
}
