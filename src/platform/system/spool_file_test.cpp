/*
 * Runs the spool against a real temporary folder and judges it by what stands there afterwards:
 * names, modes and contents. The fixture gives each test a fresh folder and a registry of its own,
 * so closing that registry with `remove_all` does not touch the process's one. The tests follow a
 * spool through its possible ends: commit, plain destruction, removal at the exit, and the sweep.
 */
#include "platform/system/spool_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_dir_testing.h"

namespace kav::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// lstat looks at the name itself and not at a link's target; the mask drops the file type and
// keeps the permission bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Directory order is unspecified, so the names are sorted to compare with a fixed list. Names with
// a leading dot are included.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::ranges::sort(names);
  return names;
}

bool is_spool(std::string_view name) {
  return name.starts_with(".spool-");
}

class SpoolFileTest : public ::testing::Test {
 protected:
  // Unwraps two layers: the Result says whether the OS call worked, the optional whether the name
  // was free.
  SpoolFile make(std::string_view name = ".spool-1") {
    auto made = SpoolFile::create(dir_.path(), name, registry_);
    EXPECT_TRUE(made.has_value()) << made.error().long_form();
    EXPECT_TRUE(made->has_value());
    return std::move(**made);
  }
  fs::path at(std::string_view name) const { return dir_.path() / name; }

  kav::testing::TempDir dir_;
  // Spools are locals of a test body and so die before this member, whose mutex their destructors
  // lock.
  SpoolFiles registry_;
};

TEST_F(SpoolFileTest, WrittenThroughItsHandleAndRenamedWithADownloadsMode) {
  // The umask belongs to the whole process. With 022 the committed mode is 0666 & ~022 = 0644; the
  // old mask is put back after the block.
  const mode_t old_mask = ::umask(022);
  {
    SpoolFile spool = make();
    EXPECT_EQ(mode_of(at(".spool-1")), 0600);
    ASSERT_TRUE(spool.write_at(0, bytes_of("hello world")));
    // "there" at offset 6 turns "hello world" into "hello there", and the cut to 9 bytes leaves
    // "hello the".
    ASSERT_TRUE(spool.write_at(6, bytes_of("there")));
    ASSERT_TRUE(spool.resize(9));
    std::string back(16, '\0');
    // Asks for 16 bytes, but only 9 - 2 = 7 remain, so the answer is a short read and no error.
    auto read = spool.read_at(2, {reinterpret_cast<std::uint8_t*>(back.data()), back.size()});
    ASSERT_TRUE(read);
    EXPECT_EQ(back.substr(0, *read), "llo the");

    kav::testing::write_file(at("saved.txt"), "old content");
    ASSERT_TRUE(spool.commit("saved.txt"));
  }
  ::umask(old_mask);
  EXPECT_EQ(kav::testing::read_file(at("saved.txt")), "hello the");
  EXPECT_EQ(mode_of(at("saved.txt")), 0644);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"saved.txt"});
}

// Whatever stands at the name stays as it was: a planted file is not truncated, a planted
// link (to a file, or dangling) is not followed.
TEST_F(SpoolFileTest, APlantedFileOrLinkAtTheNameIsLeftAlone) {
  kav::testing::write_file(at("victim"), "keep me");
  kav::testing::write_file(at(".spool-file"), "planted");
  fs::create_symlink(at("victim"), at(".spool-link"));
  fs::create_symlink(at("nowhere"), at(".spool-dangling"));
  fs::create_directory(at(".spool-folder"));
  for (const char* name : {".spool-file", ".spool-link", ".spool-dangling", ".spool-folder"}) {
    // A taken name is a successful Result that holds an empty optional, which sets it apart from
    // an OS error.
    auto made = SpoolFile::create(dir_.path(), name, registry_);
    ASSERT_TRUE(made.has_value()) << name << ": " << made.error().long_form();
    EXPECT_FALSE(made->has_value()) << name;
  }
  EXPECT_EQ(kav::testing::read_file(at("victim")), "keep me");
  EXPECT_EQ(kav::testing::read_file(at(".spool-file")), "planted");
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(at("nowhere")));
}

TEST_F(SpoolFileTest, RemovedUnlessCommittedAndAllAtTheExit) {
  { SpoolFile dropped = make(".spool-dropped"); }
  EXPECT_FALSE(fs::exists(at(".spool-dropped")));

  SpoolFile first = make(".spool-a");
  SpoolFile second = make(".spool-b");
  ASSERT_TRUE(first.write_at(0, bytes_of("abc")));
  registry_.remove_all();
  EXPECT_TRUE(names_in(dir_.path()).empty());
  // The writer may go on meanwhile; nothing it does brings a name back.
  EXPECT_TRUE(first.write_at(3, bytes_of("def")));
  // The spool was removed, so a commit must not give it a new name.
  EXPECT_FALSE(second.commit("kept.txt"));
  auto late = SpoolFile::create(dir_.path(), ".spool-late", registry_);
  // A closed registry answers with an error and not with an empty optional, so it cannot be
  // mistaken for a taken name.
  EXPECT_FALSE(late.has_value());
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(SpoolFileTest, TheSweepRemovesOnlyLeftoverRegularSpools) {
  kav::testing::write_file(at(".spool-left"), "from a crash");
  kav::testing::write_file(at("victim"), "keep me");
  kav::testing::write_file(at("other.txt"), "a download");
  fs::create_symlink(at("victim"), at(".spool-link"));
  fs::create_directory(at(".spool-folder"));
  ASSERT_EQ(::mkfifo(at(".spool-fifo").c_str(), 0600), 0);
  // The sweep opens the file anew, and flock conflicts between separate opens even within one
  // process, so this stands in for another running agent.
  SpoolFile live = make(".spool-live");

  auto removed = remove_leftover_spool_files(dir_.path(), is_spool);
  ASSERT_TRUE(removed) << removed.error().long_form();
  // Only `.spool-left` is both a regular file with a matching name and unlocked.
  EXPECT_EQ(*removed, 1U);
  EXPECT_EQ(names_in(dir_.path()),
            (std::vector<std::string>{".spool-fifo", ".spool-folder", ".spool-link", ".spool-live",
                                      "other.txt", "victim"}));
  EXPECT_EQ(kav::testing::read_file(at("victim")), "keep me");

  auto none = remove_leftover_spool_files(dir_.path() / "missing", is_spool);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0U);
}

}  // namespace
}  // namespace kav::platform
