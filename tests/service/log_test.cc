/*
 * Checks that setupLog sends the lines of base::Log to the end of a file, deletes a file that has
 * grown beyond 2 MiB first, and reports failure when the file cannot be opened.
 */
#include "service/log.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"

namespace hushgate::service {
namespace {

namespace fs = std::filesystem;

TEST(SetupLog, DeletesOnlyFilesLargerThanTwoMebibytes) {
  const fs::path dir = fs::temp_directory_path() / ("hushgate-log-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "hushgate.log";
  struct Case {
    const char* name;
    std::uintmax_t size;
    bool kept;
  };
  const Case cases[] = {
      {"missing", 0, false},
      {"exactly 2 MiB", 2'097'152, true},
      {"one byte more", 2'097'153, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    // Size 0 stands for no file at all, so the "missing" case also shows that the file is created.
    if (c.size > 0) {
      std::ofstream(path, std::ios::binary) << std::string(c.size, 'x');
    }
    ASSERT_TRUE(setupLog(path.string()));
    base::Log("service: a line");
    base::SetLogSink({});
    // A kept file still has its 2,097,152 filler bytes in front of the new line. A deleted one
    // starts with the line itself.
    const std::uintmax_t old = c.kept ? c.size : 0;
    std::ifstream in(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(all.size(), old);
    // The stamp has 19 characters and a space follows, which makes the 20 below.
    const std::string line = all.substr(old);
    // "2026/12/14 09:30:05 service: a line\n"
    EXPECT_EQ(line.size(), 20 + std::string("service: a line\n").size()) << line;
    EXPECT_TRUE(line.ends_with(" service: a line\n")) << line;
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[13], ':');
  }
  fs::remove_all(dir);
}

TEST(SetupLog, StaysOnStandardErrorWhenTheFileCannotBeOpened) {
  EXPECT_FALSE(setupLog("/nonexistent-folder/hushgate.log"));
}

}  // namespace
}  // namespace hushgate::service
