// orvane2-host, run as a user would: its main job, its output file against
// the library called directly, and its refusals.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "orvane2/orvane2.h"
#include "tests/exports_library.h"
#include "tests/test_support.h"

namespace orvane2 {
namespace testing {
namespace {

using ToolResult = testing::CommandResult;

// Only the tool's path is quoted here, so a path with spaces stays one word. The arguments go in
// as given, so callers quote their own paths.
ToolResult RunTool(const std::string& arguments) {
  return testing::RunCommand(std::string("'") + ORVANE2_HOST_PATH + "' " + arguments);
}

// The process id in the name keeps two runs of this test binary from sharing files.
std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "orvane2_host_" + std::to_string(getpid()) + "_" + name;
}

// Writes the floats as raw bytes in this machine's order, replacing any earlier file of that name.
void WriteFloats(const std::string& path, const float* data, size_t count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data),
            static_cast<std::streamsize>(count * sizeof(float)));
}

TEST(HostToolTest, WithoutArgumentsRunsEveryNetwork) {
  const ToolResult r = RunTool("");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const char* name : {"ffnn:", "cnn1:", "cnn2:"}) {
    EXPECT_NE(r.output.find(name), std::string::npos) << name << " missing in\n" << r.output;
  }
  EXPECT_NE(r.output.find("time per run"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("count 51200"), std::string::npos) << r.output;
}

using HostToolLibraryTest = LibraryTest;

// The tool's output file holds the bits the library gives for the same input
// and the same thread count.
TEST_F(HostToolLibraryTest, OutputFileMatchesTheLibrary) {
  const NetworkCase& ffnn = kNetworkCases[0];
  const std::vector<float> in = Input(ffnn, 21);
  const std::string in_path = TempPath("ffnn_in.f32"), out_path = TempPath("ffnn_out.f32");
  WriteFloats(in_path, in.data(), in.size());

  // Two threads here match NewInstance(2) below, so both sides use the same thread count.
  const ToolResult r = RunTool("--network ffnn --threads 2 --repeat 2 --input '" + in_path +
                               "' --output '" + out_path + "'");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("median"), std::string::npos) << r.output;
  const std::vector<float> from_tool = ReadFloatFile(out_path);
  // Both files are removed as soon as the output is read, before the comparison, so a failed
  // comparison leaves no files behind.
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());

  ScopedInstance voice(lib_, NewInstance(2));
  ASSERT_NE(voice.get(), nullptr);
  std::vector<float> direct(ffnn.output_floats);
  ASSERT_EQ(lib_->run_ffnn(voice.get(), in.data(), direct.data()), 1);
  // Comparing sizes first keeps the memcmp from reading past the end of from_tool.
  ASSERT_EQ(from_tool.size(), direct.size());
  EXPECT_EQ(std::memcmp(from_tool.data(), direct.data(), direct.size() * sizeof(float)), 0);
}

TEST(HostToolTest, RefusalsSayWhyAndFail) {
  const std::string short_path = TempPath("short.f32");
  const std::vector<float> hundred(100, 1.0f);
  // 100 floats make the 400 bytes the "found 400 bytes" case expects, far short of a network
  // input.
  WriteFloats(short_path, hundred.data(), hundred.size());
  struct Case {
    std::string arguments;
    std::string message;
  };
  // The short file appears twice with the same arguments, so each half of the size message is
  // checked on its own.
  const Case cases[] = {
      {"--bogus", "unknown argument"},
      {"--network rnn", "unknown network"},
      {"--threads 0", "--threads"},
      {"--threads many", "--threads"},
      {"--repeat", "needs a value"},
      {"--input '" + short_path + "'", "need --network"},
      {"--network ffnn --input /nonexistent/in.f32", "cannot open"},
      {"--network ffnn --input '" + short_path + "'", "expected 123000 bytes"},
      {"--network ffnn --input '" + short_path + "'", "found 400 bytes"},
      {"--library /nonexistent/liborvane2.so", "cannot load"},
  };
  // Each case must both exit nonzero and print its message, matched anywhere in the output as a
  // substring.
  for (const Case& c : cases) {
    const ToolResult r = RunTool(c.arguments);
    EXPECT_NE(r.exit_code, 0) << c.arguments;
    EXPECT_NE(r.output.find(c.message), std::string::npos)
        << c.arguments << ": expected \"" << c.message << "\" in\n"
        << r.output;
  }
  std::remove(short_path.c_str());

  // --help is the one run expected to exit 0, and its text must name --network.
  const ToolResult help = RunTool("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("--network"), std::string::npos) << help.output;
}

}  // namespace
}  // namespace testing
}  // namespace orvane2
