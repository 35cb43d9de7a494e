#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "build_info.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Runs the real binary with a fresh home folder and no display: the log's first line,
// the saved configuration and the exit code are what a first start leaves behind.
TEST(StartupSmoke, FirstStartLogsConfiguresAndExits) {
  const char* binary_dir = KAV_TEST_BINARY_DIR_PATH;
  fs::path binary = fs::path(binary_dir) / "kav-connect";
  ASSERT_TRUE(fs::exists(binary));
  fs::path home = fs::temp_directory_path() / ("kav-startup-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);

  std::string command = "env -i KAV_BACKEND_URL=http://127.0.0.1:9 HOME='" + home.string() + "' '" +
                        binary.string() + "' >/dev/null 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // Without a display the window shell cannot be built: the fatal path ends with 1.
  EXPECT_EQ(WEXITSTATUS(status), 1);

  std::string log = read_file(home / ".local/state/KavVoda/logs/kav-connect.log");
  std::string first_line = log.substr(0, log.find('\n'));
  std::string expected = std::string("  INFO kav_voda_agent::app_log: Kav Connect ") +
                         kav::build::version + " starting (" + kav::build::os_name + " " +
                         kav::build::arch_name + ")";
  ASSERT_GE(first_line.size(), 27u);
  EXPECT_EQ(first_line.substr(27), expected);
  EXPECT_EQ(first_line[26], 'Z');
  EXPECT_NE(log.find("ERROR kav_voda_agent::app_log: FATAL: Kav Connect could not start: "),
            std::string::npos)
      << log;

  std::string config = read_file(home / ".config/KavVoda/agent-config.json");
  // A fresh record keeps the configured URL verbatim; the agent loop's registration
  // stays on loopback.
  EXPECT_NE(config.find("\"backend_url\": \"http://127.0.0.1:9\""), std::string::npos) << config;
  EXPECT_NE(config.find("\"device_token\": null"), std::string::npos) << config;
  fs::remove_all(home);
}

}  // namespace
