/*
 * Tests the name rules by table, then saves into fresh temporary folders and reads the files back,
 * and finally calls the two save commands through a command shell. The save tests fill a folder
 * step by step, so the expected number in each name depends on the calls before it.
 */
#include "toolbox/save_to_downloads.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/command_shell_testing.h"
#include "support/temp_dir_testing.h"
#include "toolbox/toolbox_commands.h"

namespace kav::toolbox {
namespace {

namespace fs = std::filesystem;

TEST(DownloadNames, FollowTheNameRules) {
  // 116 letters and ".pdf" make exactly 120 characters, the longest name allowed; the row with one
  // more "a" has 121 and is refused.
  const std::string long_ok = std::string(116, 'a') + ".pdf";
  const struct {
    std::string name;
    bool allowed;
  } cases[] = {
      {"Report.PDF", true},
      {"my file (2)_x-y.tar.zip", true},
      {long_ok, true},
      {"a" + long_ok, false},
      {".pdf", false},
      {"notes", false},
      {"notes.", false},
      {"a/b.pdf", false},
      {"a\\b.pdf", false},
      {"x.exe", false},
      {"photo.jpeg", false},
      {"caf\xc3\xa9.txt", false},
      {"semi;colon.txt", false},
      // Windows device names before the first ".", any case, trailing blanks ignored.
      {"CON.txt", false},
      {"nul.pdf", false},
      {"Aux .md", false},
      {"prn.tar.zip", false},
      {"COM1.txt", false},
      {"lpt9.csv", false},
      {"COM0.txt", true},
      {"console.txt", true},
      {"LPT10.txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_download_name(c.name), c.allowed) << c.name;
}

TEST(SaveToDownloads, PicksTheNextFreeNameAndNeverWritesThroughWhatIsThere) {
  kav::testing::TempDir dir;
  const fs::path folder = dir.path() / "Downloads";
  auto first = save_file_to_downloads("report.pdf", "aGVsbG8=", folder);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, folder / "report.pdf");
  EXPECT_EQ(kav::testing::read_file(*first), "hello");

  // Empty data is valid and makes an empty file, which takes up its name like a full one.
  EXPECT_EQ(save_file_to_downloads("report.pdf", "", folder), folder / "report (1).pdf");
  EXPECT_EQ(kav::testing::read_file(folder / "report (1).pdf"), "");

  // A folder and a dangling link count as taken; the link's target is never created.
  fs::create_directory(folder / "report (2).pdf");
  fs::create_symlink(dir.path() / "elsewhere.pdf", folder / "report (3).pdf");
  // The blank before and the newline after the data are trimmed; white space inside it is refused,
  // as the next test shows.
  EXPECT_EQ(save_file_to_downloads("report.pdf", " aGk=\n", folder), folder / "report (4).pdf");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.pdf"));
  EXPECT_EQ(kav::testing::read_file(folder / "report (4).pdf"), "hi");

  EXPECT_EQ(save_file_to_downloads("archive.tar.zip", "", folder), folder / "archive.tar.zip");
  EXPECT_EQ(save_file_to_downloads("archive.tar.zip", "", folder), folder / "archive.tar (1).zip");
}

TEST(SaveToDownloads, RefusesBadDataAndReportsFolderProblems) {
  kav::testing::TempDir dir;
  const fs::path folder = dir.path() / "d";
  // In turn: a newline inside the data, missing padding, a last character with leftover bits that
  // are not zero, and characters outside the alphabet.
  for (const char* data : {"aGVs\nbG8=", "aGVsbG8", "aGVsbG9=", "!!!!"}) {
    auto saved = save_file_to_downloads("a.txt", data, folder);
    ASSERT_FALSE(saved.has_value()) << data;
    EXPECT_EQ(saved.error().text(), "invalid file");
  }
  EXPECT_FALSE(fs::exists(folder)) << "nothing is made for a refused call";

  EXPECT_EQ(save_file_to_downloads("a.txt", "", std::nullopt).error().text(),
            "no Downloads folder: unknown path");

  kav::testing::write_file(dir.path() / "file", "x");
  // The parent of the wanted folder is a regular file, so creating the folder fails and the
  // system's reason must reach the caller.
  auto blocked = save_file_to_downloads("a.txt", "", dir.path() / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().text(), "cannot create " + (dir.path() / "file" / "sub").string() +
                                        ": Not a directory (os error 20)");
}

TEST(SaveToDownloadsCommands, AnswerTheFullPathAndCheckSpreadsheetNames) {
  kav::testing::TempDir dir;
  ToolboxServices services;
  // The lookup returns the test's folder, so the commands never touch the real Downloads folder.
  services.downloads_folder = [&] { return std::optional(dir.path()); };
  auto table = std::make_shared<app::CommandTable>();
  add_toolbox_command_rows(*table, services);
  app::testing::CommandShell shell;
  shell.start(table);

  EXPECT_EQ(shell.call("save_to_downloads", R"({"name":"Report.PDF","base64":"aGk="})"),
            platform::Answer::json("\"" + (dir.path() / "Report.PDF").string() + "\""));
  // The same name was just accepted by save_to_downloads; wa_save_file adds the spreadsheet rule
  // and refuses it.
  EXPECT_EQ(shell.call("wa_save_file", R"({"name":"Report.PDF","base64":"aGk="})"),
            platform::Answer::error("invalid file"));
  // The general rule compares extensions lower-cased and would accept this name, but the
  // spreadsheet rule compares bytes, and ".XLSX" is not ".xlsx".
  EXPECT_EQ(shell.call("wa_save_file", R"({"name":"data.XLSX","base64":"aGk="})"),
            platform::Answer::error("invalid file"));
  EXPECT_EQ(shell.call("wa_save_file", R"({"name":"list.csv","base64":"aGk="})"),
            platform::Answer::json("\"" + (dir.path() / "list.csv").string() + "\""));
  EXPECT_EQ(shell.call("save_to_downloads", R"({"name":"a.txt"})"),
            platform::Answer::error("invalid args `base64` for command `save_to_downloads`: "
                                    "command save_to_downloads missing required key base64"));
}

}  // namespace
}  // namespace kav::toolbox
