#include "platform/system/host_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/env_testing.h"

namespace kav::platform {
namespace {

namespace fs = std::filesystem;

class HostNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kav-host-name-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = dir_ / "hostname";
    env_.unset("COMPUTERNAME").unset("HOSTNAME");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_file(const std::string& content) {
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << content;
  }

  fs::path dir_;
  fs::path file_;
  kav::env::ScopedEnv env_;
};

struct HostNameCase {
  const char* what;
  std::optional<std::string> computer_name;
  std::optional<std::string> host_name;
  std::optional<std::string> file;  // nullopt: no file
  std::string expected;
};

TEST_F(HostNameTest, SourcesInOrder) {
  const HostNameCase cases[] = {
      {"empty COMPUTERNAME wins", "", "other", "file-name\n", ""},
      {"COMPUTERNAME untrimmed", " pc \n", "other", "file-name", " pc \n"},
      {"HOSTNAME untrimmed", std::nullopt, " host ", "file-name", " host "},
      {"invalid UTF-8 counts as unset", "\xff\xfe", "\xc0\xaf", "file-name", "file-name"},
      {"file without its line feed", std::nullopt, std::nullopt, "file-name\n", "file-name"},
      {"file trimmed by Unicode white space", std::nullopt, std::nullopt,
       "\u3000\u00a0 name\u2003\r\n", "name"},
      {"file of white space only", std::nullopt, std::nullopt, " \t\n\u2028", ""},
      {"no file", std::nullopt, std::nullopt, std::nullopt, "KAV-WORKSTATION"},
      {"file not UTF-8", std::nullopt, std::nullopt, "name\xff", "KAV-WORKSTATION"},
  };
  for (const HostNameCase& c : cases) {
    SCOPED_TRACE(c.what);
    kav::env::ScopedEnv env;
    if (c.computer_name) env.set("COMPUTERNAME", *c.computer_name);
    if (c.host_name) env.set("HOSTNAME", *c.host_name);
    fs::remove(file_);
    if (c.file) write_file(*c.file);
    EXPECT_EQ(resolve_host_name(file_), c.expected);
  }
}

TEST_F(HostNameTest, FolderInsteadOfFileFallsBack) {
  EXPECT_EQ(resolve_host_name(dir_), "KAV-WORKSTATION");
}

TEST_F(HostNameTest, NothingIsCached) {
  write_file("first\n");
  EXPECT_EQ(resolve_host_name(file_), "first");
  write_file("second\n");
  EXPECT_EQ(resolve_host_name(file_), "second");
  env_.set("HOSTNAME", "third");
  EXPECT_EQ(resolve_host_name(file_), "third");
}

}  // namespace
}  // namespace kav::platform
