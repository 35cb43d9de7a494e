/*
 * Tests the writer against real files in a temporary folder: the cap, recovery after a failed
 * re-creation, opening and rotation. Re-creation is made to fail by putting a folder at the log's
 * path, and the writer's answers are compared with what the disk then holds.
 */
#include "app/log/log_file_writer.h"

#include <gtest/gtest.h>

#include "app/log/app_log_testing.h"

namespace kav::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

class LogFileWriterTest : public ::testing::Test {
 protected:
  // LogFileWriter holds a mutex and can't be moved or copied; returning it as a temporary builds
  // it straight in the caller's variable.
  LogFileWriter make_writer(LogFileWriterSettings settings = {}) {
    auto file = open_log_file(path_);
    if (!file) ADD_FAILURE() << file.error().long_form();
    return LogFileWriter(*std::move(file), path_, settings);
  }

  static std::size_t write(LogFileWriter& writer, const std::string& line) {
    return writer.write(std::span<const char>(line.data(), line.size()));
  }

  // Must stay before path_, whose initialiser reads it.
  TempDir dir_;
  fs::path path_ = dir_.path() / "kav-connect.log";
};

TEST_F(LogFileWriterTest, ExactlyTheCapIsKeptAndTheNextLineEmptiesTheFileFirst) {
  LogFileWriter writer = make_writer();
  const std::string line(1024, 'a');
  // 5,242,880 / 1,024 is 5,120 lines with no remainder, so the loop ends exactly on the cap.
  for (std::uint64_t i = 0; i < kLogFileCap / line.size(); ++i) {
    ASSERT_EQ(write(writer, line), line.size());
  }
  EXPECT_EQ(writer.bytes_written(), kLogFileCap);
  EXPECT_EQ(fs::file_size(path_), kLogFileCap);

  EXPECT_EQ(write(writer, "b\n"), 2u);
  EXPECT_EQ(read_file(path_), "b\n");
  EXPECT_EQ(writer.bytes_written(), 2u);
}

TEST_F(LogFileWriterTest, OneLineOverTheCapIsCountedAgainstTheRestOfTheFile) {
  LogFileWriter writer = make_writer();
  write(writer, std::string(kLogFileCap - 1, 'a'));
  write(writer, "12");  // 1 byte too many: a fresh file
  EXPECT_EQ(read_file(path_), "12");
  // A single line beyond the cap still lands whole in a fresh file.
  const std::string huge(kLogFileCap + 10, 'h');
  EXPECT_EQ(write(writer, huge), huge.size());
  EXPECT_EQ(fs::file_size(path_), huge.size());
  // The count now stands past the cap, so the next line, however short, starts a new file.
  write(writer, "x");
  EXPECT_EQ(read_file(path_), "x");
}

TEST_F(LogFileWriterTest, FailedRecreationRetriesOnLaterLinesAndCountsFromZero) {
  LogFileWriter writer = make_writer({.reopen_interval = std::chrono::seconds(0)});
  write(writer, std::string(kLogFileCap, 'a'));
  // The path cannot be a file now: the re-creation at the cap fails.
  fs::remove(path_);
  // The count stands at the cap, so the next line has to reopen, and a folder can't be opened for
  // writing.
  fs::create_directory(path_);
  EXPECT_EQ(write(writer, "lost\n"), 5u);
  EXPECT_FALSE(writer.has_file());
  // With an interval of 0 this line tries again at once and fails on the same folder.
  EXPECT_EQ(write(writer, "lost too\n"), 9u);

  fs::remove(path_);
  EXPECT_EQ(write(writer, "back\n"), 5u);
  EXPECT_TRUE(writer.has_file());
  EXPECT_EQ(read_file(path_), "back\n");
  EXPECT_EQ(writer.bytes_written(), 5u);
}

TEST_F(LogFileWriterTest, RetriesAreSpacedByTheInterval) {
  LogFileWriter writer = make_writer({.reopen_interval = std::chrono::hours(1)});
  write(writer, std::string(kLogFileCap, 'a'));
  fs::remove(path_);
  fs::create_directory(path_);
  write(writer, "lost\n");
  fs::remove(path_);
  // The path is free again, but the hour since the failed attempt hasn't passed, so no file is
  // created.
  write(writer, "not yet\n");
  EXPECT_FALSE(writer.has_file());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LogFileWriterTest, OpenEmptiesAnExistingFileOwnerOnly) {
  fs::remove(path_);
  { std::ofstream(path_) << "previous"; }
  LogFileWriter writer = make_writer();
  write(writer, "new\n");
  EXPECT_EQ(read_file(path_), "new\n");
  // The mode takes effect at creation alone, so the file must be gone before its permissions are
  // checked.
  fs::remove(path_);
  auto file = open_log_file(path_);
  ASSERT_TRUE(file);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(open_log_file(dir_.path() / "missing" / "kav-connect.log"));
}

TEST_F(LogFileWriterTest, RotationReplacesAnOlderOldLog) {
  const fs::path old = dir_.path() / "kav-connect.old.log";
  { std::ofstream(old) << "oldest"; }
  { std::ofstream(path_) << "last run"; }
  rotate_log_file(path_);
  EXPECT_EQ(read_file(old), "last run");
  EXPECT_FALSE(fs::exists(path_));
  // Nothing to move: the old log stays and nothing is reported.
  rotate_log_file(path_);
  EXPECT_EQ(read_file(old), "last run");
}

}  // namespace
}  // namespace kav::app
