// The parameter-set check that a build with -DORVANE2_PARAMETERS runs at
// configure time (cmake/CheckParameters.cmake), run on copies of the build's
// own set with one thing changed. The large blocks are linked, not copied.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/test_support.h"

namespace orvane2 {
namespace testing {
namespace {

namespace fs = std::filesystem;

using CheckResult = testing::CommandResult;

CheckResult RunCheck(const fs::path& dir) {
  return testing::RunCommand(std::string("'") + ORVANE2_CMAKE_COMMAND + "' -DDIR='" + dir.string() +
                             "' -P '" + ORVANE2_CHECK_PARAMETERS_SCRIPT + "'");
}

// A change to one file of the set: the first `count` floats named in
// `indices` get `value`, or the file is cut to `truncate_to` bytes when that
// is set.
struct Change {
  const char* file;
  int count;
  int indices[3];
  float value;
  long truncate_to;
};

// The build's own set with `change` applied, in a directory of its own.
fs::path ChangedSet(const std::string& name, const Change& change) {
  const fs::path source(ORVANE2_PARAM_DIR);
  const fs::path dir =
      fs::path(::testing::TempDir()) / ("orvane2_params_" + std::to_string(getpid()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* block : {"ffnn.bin", "cnn1.bin", "cnn2.bin"}) {
    fs::create_symlink(fs::absolute(source / block), dir / block);
  }
  for (const char* tables : {"cnn1_output.bin", "cnn2_output.bin"}) {
    fs::copy_file(source / tables, dir / tables);
  }
  if (change.file != nullptr) {
    const fs::path path = dir / change.file;
    if (change.truncate_to >= 0) {
      fs::resize_file(path, static_cast<uintmax_t>(change.truncate_to));
    } else {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      for (int i = 0; i < change.count; ++i) {
        file.seekp(static_cast<std::streamoff>(change.indices[i]) * 4);
        file.write(reinterpret_cast<const char*>(&change.value), sizeof(float));
      }
    }
  }
  return dir;
}

TEST(ParameterCheckTest, RefusesChangedFixedValuesAndWrongSizes) {
  struct Case {
    const char* name;
    Change change;
    // None: the set is accepted; otherwise each text must be in the message.
    const char* message[3];
  };
  const Case cases[] = {
      {"good", {nullptr, 0, {}, 0.0f, -1}, {}},
      {"cnn1_scale",
       {"cnn1_output.bin", 1, {8}, 300.0f, -1},
       {"cnn1_output.bin", "float 8 (output_scale[2])", "expected 306.12244"}},
      // Two values differ: the first in the file is named.
      {"cnn1_first_of_two",
       {"cnn1_output.bin", 2, {3, 15}, 1.0f, -1},
       {"cnn1_output.bin", "float 3 (output_bias[3])", "expected -0.53827214"}},
      // A channel without an offset still holds its fixed 0.
      {"cnn1_no_offset",
       {"cnn1_output.bin", 1, {13}, 0.5f, -1},
       {"float 13 (output_offset[1])", "expected 0 "}},
      {"cnn2_offset",
       {"cnn2_output.bin", 1, {201}, 0.0001f, -1},
       {"cnn2_output.bin", "float 201 (output_offset[59])", "expected 0.000037923346"}},
      {"cnn2_last_bias",
       {"cnn2_output.bin", 1, {70}, -0.05149f, -1},
       {"float 70 (output_bias[70])", "expected -0.051490314"}},
      // CNN2's other rows are trained values of the set: anything goes.
      {"cnn2_free_row", {"cnn2_output.bin", 3, {2, 73, 150}, 0.25f, -1}, {}},
      {"cnn1_short",
       {"cnn1_output.bin", 0, {}, 0.0f, 68},
       {"cnn1_output.bin has 68 bytes; expected 72 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = ChangedSet(c.name, c.change);
    const CheckResult r = RunCheck(dir);
    if (c.message[0] == nullptr) {
      EXPECT_EQ(r.exit_code, 0) << r.output;
    } else {
      EXPECT_NE(r.exit_code, 0) << r.output;
      // CMake wraps its messages; the texts are looked for in one line.
      std::string flat;
      bool space = false;
      for (char ch : r.output) {
        const bool blank = ch == ' ' || ch == '\n';
        if (!(blank && space)) flat += blank ? ' ' : ch;
        space = blank;
      }
      for (const char* text : c.message) {
        if (text == nullptr) break;
        EXPECT_NE(flat.find(text), std::string::npos) << "\"" << text << "\" not in\n" << r.output;
      }
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace testing
}  // namespace orvane2
