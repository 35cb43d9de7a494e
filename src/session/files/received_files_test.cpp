#include "session/files/received_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/env_testing.h"
#include "support/log_capture.h"
#include "support/temp_dir_testing.h"

namespace kav::session {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A whole file through a PartFile, as a transfer writes one.
Result<std::filesystem::path> save_received_file(std::string_view cleaned_name,
                                                 std::span<const std::uint8_t> bytes) {
  auto file = PartFile::create(cleaned_name);
  if (!file) return fail(file.error());
  if (auto written = file->write_at(0, bytes); !written) return fail(written.error());
  return file->commit();
}

TEST(ReceivedFiles, CleanedNames) {
  struct Case {
    std::string offered;
    std::string linux_name;
    std::string windows_name;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf", "report.pdf"},
      {"a/b/c.txt", "c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt", "c.txt"},
      {"C:\\Users\\x\\evil.exe", "evil.exe", "evil.exe"},
      {"C:evil.exe", "evil.exe", "evil.exe"},
      {"\\\\server\\share\\doc.txt", "doc.txt", "doc.txt"},
      {"\\\\server\\share", "received_file.bin", "received_file.bin"},
      {"\\\\?\\C:\\dir\\x.bin", "x.bin", "x.bin"},
      {"\\\\?\\UNC\\server\\share", "received_file.bin", "received_file.bin"},
      {"../../etc/passwd", "passwd", "passwd"},
      {"dir/..", "received_file.bin", "received_file.bin"},
      {"..", "received_file.bin", "received_file.bin"},
      {"dir/.", "dir", "dir"},
      {"", "received_file.bin", "received_file.bin"},
      {"/", "received_file.bin", "received_file.bin"},
      {"C:", "received_file.bin", "received_file.bin"},
      {"a*b:c?d\"e<f>g|h", "a_b_c_d_e_f_g_h", "a_b_c_d_e_f_g_h"},
      {std::string("x\0.txt", 6), "x_.txt", "x_.txt"},
      {" spaced .. name. ", " spaced .. name. ", " spaced .. name"},
      {"...", "...", "received_file.bin"},
      {"a.txt . .", "a.txt . .", "a.txt"},
      {"line\nfeed\x01\x1f.txt", "line_feed__.txt", "line_feed__.txt"},
      // Right-to-left override and the other bidirectional controls, each one "_".
      {"a\u202Etxt.exe", "a_txt.exe", "a_txt.exe"},
      {"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069x", "________x", "________x"},
      {"\u2029\u202F\u2065\u206A.txt", "\u2029\u202F\u2065\u206A.txt",
       "\u2029\u202F\u2065\u206A.txt"},
      {"con", "con", "_con"},
      {"NUL.txt", "NUL.txt", "_NUL.txt"},
      {"Com3.tar.gz", "Com3.tar.gz", "_Com3.tar.gz"},
      {"lpt9", "lpt9", "_lpt9"},
      {"COM0", "COM0", "COM0"},
      {"CON .txt", "CON .txt", "_CON .txt"},
      {"con ", "con ", "_con"},
      {"nul...", "nul...", "_nul"},
      {"CONIN$", "CONIN$", "_CONIN$"},
      {"conout$.log", "conout$.log", "_conout$.log"},
      {"COM\u00b9", "COM\u00b9", "_COM\u00b9"},
      {"lpt\u00b2.txt", "lpt\u00b2.txt", "_lpt\u00b2.txt"},
      {"LPT\u00b3 ", "LPT\u00b3 ", "_LPT\u00b3"},
      {"COM\u2074", "COM\u2074", "COM\u2074"},
      {"CONIN", "CONIN", "CONIN"},
      {"CONSOLE.txt", "CONSOLE.txt", "CONSOLE.txt"},
      // Named like a work file: it could be saved over one, or swept at the next start.
      {".kav-receiving-0123456789abcdef", "_.kav-receiving-0123456789abcdef",
       "_.kav-receiving-0123456789abcdef"},
      {"dir/.KAV-Receiving-x.txt", "_.KAV-Receiving-x.txt", "_.KAV-Receiving-x.txt"},
      {".kav-receiving", ".kav-receiving", ".kav-receiving"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(clean_received_file_name(c.offered, false), c.linux_name);
    EXPECT_EQ(clean_received_file_name(c.offered, true), c.windows_name);
  }
}

// 255 bytes of UTF-8 on Linux, 255 UTF-16 units on Windows, cut at a character boundary
// before the extension.
TEST(ReceivedFiles, LongNamesAreCutToWhatTheFileSystemTakes) {
  const std::string e_acute = "\u00e9";    // 2 bytes, 1 unit
  const std::string emoji = "\U0001F600";  // 4 bytes, 2 units
  auto repeat = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string offered;
    std::string linux_name;
    std::string windows_name;
  };
  const Case cases[] = {
      {std::string(255, 'a'), std::string(255, 'a'), std::string(255, 'a')},
      {std::string(300, 'a') + ".txt", std::string(251, 'a') + ".txt",
       std::string(251, 'a') + ".txt"},
      // 200 two-byte letters: 400 bytes, 200 units.
      {repeat(e_acute, 200) + ".pdf", repeat(e_acute, 125) + ".pdf", repeat(e_acute, 200) + ".pdf"},
      // An odd room: the cut ends before a letter it cannot hold whole.
      {"b" + repeat(e_acute, 200) + ".pdf", "b" + repeat(e_acute, 125) + ".pdf",
       "b" + repeat(e_acute, 200) + ".pdf"},
      {repeat(emoji, 100) + ".png", repeat(emoji, 62) + ".png", repeat(emoji, 100) + ".png"},
      {repeat(emoji, 200) + ".png", repeat(emoji, 62) + ".png", repeat(emoji, 125) + ".png"},
      // An "extension" past 32 units is part of the name, and the name is cut from its end.
      {"x." + std::string(300, 'y'), "x." + std::string(253, 'y'), "x." + std::string(253, 'y')},
      // A leading dot is no extension.
      {"." + std::string(300, 'h'), "." + std::string(254, 'h'), "." + std::string(254, 'h')},
      // Windows drops the blanks the cut leaves at the end; what it keeps may be a device's.
      {std::string(250, 'a') + std::string(50, ' ') + "b", std::string(250, 'a') + "     ",
       std::string(250, 'a')},
      {"CON" + std::string(260, ' ') + "x", "CON" + std::string(252, ' '), "_CON"},
      {std::string(300, ' ') + "x", std::string(255, ' '), "received_file.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered.substr(0, 12) + " (" + std::to_string(c.offered.size()) + ")");
    EXPECT_EQ(clean_received_file_name(c.offered, false), c.linux_name);
    EXPECT_EQ(clean_received_file_name(c.offered, true), c.windows_name);
  }
}

TEST(ReceivedFiles, FolderByEnvironment) {
  env::ScopedEnv env;
  env.set("USERPROFILE", "/profile");
  env.set("HOME", "/home/u");
  EXPECT_EQ(received_files_folder(), std::filesystem::path("/profile/Downloads/KavConnect"));
  env.unset("USERPROFILE");
  EXPECT_EQ(received_files_folder(), std::filesystem::path("/home/u/Downloads/KavConnect"));
  env.unset("HOME");
  EXPECT_EQ(received_files_folder(), std::filesystem::path("./KavConnectDownloads"));
}

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("USERPROFILE");
    env_.set("HOME", home_.path().string());
  }
  std::filesystem::path folder() const { return home_.path() / "Downloads" / "KavConnect"; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  env::ScopedEnv env_;
  testing::TempDir home_;
};

TEST_F(SaveTest, WritesCompleteFilesAndReplaces) {
  testing::LogCapture log("kav_voda_agent::webrtc_peer");
  auto first = save_received_file("notes.txt", bytes_of("first version, longer"));
  ASSERT_TRUE(first.has_value()) << first.error().long_form();
  EXPECT_EQ(*first, folder() / "notes.txt");
  EXPECT_EQ(testing::read_file(*first), "first version, longer");

  auto second = save_received_file("notes.txt", bytes_of("second"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(testing::read_file(*second), "second");
  EXPECT_EQ(entries(), std::vector<std::string>{"notes.txt"});  // no temporary left

  ASSERT_TRUE(save_received_file("empty.bin", {}));
  EXPECT_EQ(testing::read_file(folder() / "empty.bin"), "");
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "info Saved verified file transfer to " + (folder() / "notes.txt").string());
}

TEST_F(SaveTest, FailedWritesLeaveNothingAndKeepTheOldFile) {
  ASSERT_TRUE(save_received_file("keep.txt", bytes_of("old")));
  // The folder read-only: the temporary cannot be made, the old file stays untouched.
  if (::geteuid() != 0) {
    std::filesystem::permissions(
        folder(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto refused = save_received_file("keep.txt", bytes_of("new"));
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().text().find("(os error 13)"), std::string::npos)
        << refused.error().text();
    EXPECT_EQ(testing::read_file(folder() / "keep.txt"), "old");
  }
  // The target is a folder: the rename fails and the temporary is removed again.
  std::filesystem::create_directory(folder() / "taken");
  std::filesystem::create_directory(folder() / "taken" / "inside");
  auto onto_folder = save_received_file("taken", bytes_of("data"));
  EXPECT_FALSE(onto_folder.has_value());
  EXPECT_EQ(entries(), (std::vector<std::string>{"keep.txt", "taken"}));

  // The folder cannot be created (a file is in its way).
  std::filesystem::remove_all(home_.path() / "Downloads");
  testing::write_file(home_.path() / "Downloads", "x");
  auto no_folder = save_received_file("a.txt", bytes_of("data"));
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_NE(no_folder.error().text().find("cannot create"), std::string::npos);
}

TEST(ReceivedFiles, Digests) {
  EXPECT_EQ(sha256_hex(bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(digests_match("ba78ab", "BA78AB"));
  EXPECT_FALSE(digests_match("ba78ab", "ba78ab "));
  EXPECT_FALSE(digests_match("ba78ab", "ba78a"));
  EXPECT_FALSE(digests_match("ba78ab", "ba78ac"));
}

}  // namespace
}  // namespace kav::session
