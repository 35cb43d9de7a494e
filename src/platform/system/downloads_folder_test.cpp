#include "platform/system/downloads_folder.h"

#include <gtest/gtest.h>

#include "support/env_testing.h"
#include "support/temp_dir_testing.h"

namespace kav::platform {
namespace {

TEST(XdgDownloadDir, ReadsTheFormsTheXdgFileAllows) {
  const std::filesystem::path home = "/home/ann";
  struct Case {
    const char* text;
    std::optional<std::filesystem::path> want;
  };
  const Case cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ann/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"",
       "/home/ann/Téléchargements"},
      {"XDG_DOWNLOAD_DIR=\"/srv/in box\"\n", "/srv/in box"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/ann/b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEx/a\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xdg_download_dir(c.text, home), c.want) << c.text;
  }
}

TEST(DownloadsFolder, UserDirsFileFirstThenHomeDownloads) {
  kav::testing::TempDir dir;
  env::ScopedEnv env;
  env.set("HOME", dir.path().string()).unset("XDG_CONFIG_HOME");
  EXPECT_EQ(downloads_folder(), dir.path() / "Downloads");

  std::filesystem::create_directories(dir.path() / ".config");
  kav::testing::write_file(dir.path() / ".config" / "user-dirs.dirs",
                           "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  EXPECT_EQ(downloads_folder(), dir.path() / "Incoming");

  env.set("XDG_CONFIG_HOME", (dir.path() / "elsewhere").string());
  EXPECT_EQ(downloads_folder(), dir.path() / "Downloads");

  env.unset("HOME").unset("XDG_CONFIG_HOME");
  EXPECT_EQ(downloads_folder(), std::nullopt);
}

}  // namespace
}  // namespace kav::platform
