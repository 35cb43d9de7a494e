#include "toolbox/pdf_programs.h"

#include <gtest/gtest.h>

#include "support/temp_dir_testing.h"

namespace kav::toolbox {
namespace {

namespace fs = std::filesystem;

// A made-up install tree: every given relative path becomes an empty file.
class Tree {
 public:
  fs::path add(const fs::path& relative) {
    fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    kav::testing::write_file(path, "");
    return path;
  }
  fs::path operator/(const fs::path& relative) const { return dir_.path() / relative; }

 private:
  kav::testing::TempDir dir_;
};

TEST(WindowsPathList, SplitsOnSemicolonsOutsideQuotes) {
  EXPECT_EQ(split_windows_path_list(R"(C:\a;"C:\b;c";;C:\d;)"),
            (std::vector<fs::path>{"C:\\a", "C:\\b;c", "", "C:\\d", ""}));
}

TEST(WindowsLookups, FollowTheirOrderOfPlaces) {
  Tree t;
  fs::path edge1 = t.add("pf/Microsoft/Edge/Application/msedge.exe");
  fs::path chrome1 = t.add("pf/Google/Chrome/Application/chrome.exe");
  fs::path edge2 = t.add("pf86/Microsoft/Edge/Application/msedge.exe");
  fs::path chrome_only = t.add("local/Google/Chrome/Application/chrome.exe");
  EXPECT_EQ(find_windows_browser({t / "pf", t / "pf86"}), edge1);
  EXPECT_EQ(find_windows_browser({t / "local", t / "pf86"}), chrome_only);
  EXPECT_EQ(find_windows_browser({t / "none"}), std::nullopt);
  (void)chrome1;
  (void)edge2;

  // Ghostscript: PATH first (64-bit before 32-bit within a folder, folders in order), then
  // the roots' gs folders from the last in text order.
  fs::path both64 = t.add("p1/gswin64c.exe");
  t.add("p1/gswin32c.exe");
  fs::path only32 = t.add("p0/gswin32c.exe");
  fs::path gs9 = t.add("gsroot/gs/gs9.56.1/bin/gswin64c.exe");
  fs::path gs10 = t.add("gsroot/gs/gs10.02.1/bin/gswin64c.exe");
  fs::create_directories(t / "gsroot/gs/gs9.9z/bin");
  EXPECT_EQ(find_windows_ghostscript({t / "p1"}, {t / "gsroot"}), both64);
  EXPECT_EQ(find_windows_ghostscript({t / "p0", t / "p1"}, {t / "gsroot"}), only32);
  EXPECT_EQ(find_windows_ghostscript({"", "relative", t / "empty"}, {t / "none", t / "gsroot"}),
            gs9);
  fs::remove(gs9);
  EXPECT_EQ(find_windows_ghostscript({}, {t / "gsroot"}), gs10);

  // LibreOffice: the roots first, then PATH.
  fs::path rooted = t.add("lo/LibreOffice/program/soffice.exe");
  fs::path on_path = t.add("lopath/soffice.exe");
  EXPECT_EQ(find_windows_libreoffice({t / "lo"}, {t / "lopath"}), rooted);
  EXPECT_EQ(find_windows_libreoffice({t / "pf"}, {t / "lopath"}), on_path);
}

TEST(WindowsLookups, SkipEmptyAndRelativePathEntries) {
  Tree t;
  // A program planted in the working folder must not be found through an empty entry.
  fs::path planted = t.add("gswin64c.exe");
  const fs::path before = fs::current_path();
  fs::current_path(t / "");
  EXPECT_EQ(find_in_folders({"", "."}, {"gswin64c.exe"}), std::nullopt);
  fs::current_path(before);
  EXPECT_EQ(find_in_folders({fs::path(planted).parent_path()}, {"gswin64c.exe"}), planted);
  // A folder with the program's name is no program.
  fs::create_directories(t / "dirs/soffice.exe");
  EXPECT_EQ(find_in_folders({t / "dirs"}, {"soffice.exe"}), std::nullopt);
}

}  // namespace
}  // namespace kav::toolbox
