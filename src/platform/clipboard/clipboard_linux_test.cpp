// The X11 clipboard against a real X client of the clipboard (xclip) on an Xvfb of the
// test's own.

#include "platform/clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/process/process_runner.h"
#include "platform/x11/xvfb_testing.h"
#include "support/env_testing.h"
#include "support/temp_dir_testing.h"

namespace kav::platform {
namespace {

using namespace std::chrono_literals;

class ClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!process::find_program("xclip")) GTEST_SKIP() << "xclip is not installed";
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    env_.set("DISPLAY", xvfb_.display());
  }

  // What xclip reads from the CLIPBOARD selection for the target.
  std::string xclip_out(const std::string& target = "UTF8_STRING") {
    auto output = process::run({"xclip", {"-selection", "clipboard", "-o", "-t", target}},
                               std::chrono::seconds(20));
    EXPECT_TRUE(output.has_value()) << output.error().long_form();
    if (!output) return {};
    EXPECT_TRUE(output->status.success()) << output->err;
    return output->out;
  }

  // xclip takes the selection with these bytes under the target, and serves them from a
  // process of its own until another client takes the selection (or the Xvfb ends).
  void xclip_in(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    const auto path = dir_.path() / ("in-" + std::to_string(++files_));
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_TRUE(process::start_detached(
        {"xclip", {"-selection", "clipboard", "-t", target, "-i", path.string()}}));
  }

  // Polls until the clipboard's text is `want` (xclip takes the selection a moment after
  // it started).
  void expect_text_soon(Clipboard& clipboard, const std::optional<std::string>& want) {
    std::optional<std::string> last;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      auto text = clipboard.get_text();
      ASSERT_TRUE(text.has_value()) << text.error().long_form();
      last = *text;
      if (last == want) return;
    }
    FAIL() << "clipboard text is " << (last ? "\"" + last->substr(0, 80) + "\"" : "none");
  }

  OwnXvfb xvfb_;
  env::ScopedEnv env_;
  testing::TempDir dir_;
  int files_ = 0;
};

TEST_F(ClipboardX11Test, TextsBothWaysWithTheirTargets) {
  auto clipboard = make_clipboard();
  ASSERT_TRUE(clipboard.has_value()) << clipboard.error().long_form();
  Clipboard& c = **clipboard;

  // Nobody owns the selection of a fresh display: no text.
  auto none = c.get_text();
  ASSERT_TRUE(none.has_value()) << none.error().long_form();
  EXPECT_EQ(*none, std::nullopt);

  // Ours, served while we own it: UTF-8 as UTF8_STRING and TEXT, Latin-1 as STRING.
  const std::string text = "Gr\u00fc\u00dfe \u2713 caf\u00e9\n\tline two";
  ASSERT_TRUE(c.set_text(text));
  EXPECT_EQ(xclip_out(), text);
  EXPECT_EQ(xclip_out("TEXT"), text);
  EXPECT_EQ(xclip_out("STRING"),
            "Gr\xfc\xdf"
            "e ? caf\xe9\n\tline two");
  const std::string targets = xclip_out("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("STRING"), std::string::npos) << targets;
  auto own = c.get_text();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, text);

  // An empty text is placed as an empty string, not as "no text".
  ASSERT_TRUE(c.set_text(""));
  EXPECT_EQ(xclip_out(), "");

  // Another client takes the selection: its text is what we read from then on.
  xclip_in("from xclip \u00e9\u20ac");
  expect_text_soon(c, "from xclip \u00e9\u20ac");

  // An owner that offers STRING only: Latin-1 converted to UTF-8.
  xclip_in("caf\xe9", "STRING");
  expect_text_soon(c, "caf\u00e9");

  // Bytes that are not UTF-8 under UTF8_STRING count as no text.
  xclip_in("ok\xff\xfe");
  expect_text_soon(c, std::nullopt);

  // Setting again takes the selection back from xclip.
  ASSERT_TRUE(c.set_text("back"));
  EXPECT_EQ(xclip_out(), "back");
}

TEST_F(ClipboardX11Test, LargeTextsTravelInParts) {
  auto clipboard = make_clipboard();
  ASSERT_TRUE(clipboard.has_value()) << clipboard.error().long_form();
  Clipboard& c = **clipboard;

  // 1 MiB and a bit, with multi-byte characters across the part boundaries.
  std::string large;
  while (large.size() < (1U << 20))
    large += "line " + std::to_string(large.size()) + " \u00e9\u2713\n";
  ASSERT_TRUE(c.set_text(large));
  const std::string read = xclip_out();
  EXPECT_EQ(read.size(), large.size());
  EXPECT_TRUE(read == large);
  // A second reader while we own it gets it again, whole.
  EXPECT_TRUE(xclip_out() == large);

  std::string other = large;
  other.replace(0, 4, "LINE");
  xclip_in(other);
  expect_text_soon(c, other);
}

}  // namespace
}  // namespace kav::platform
