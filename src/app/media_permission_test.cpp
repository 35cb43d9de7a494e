#include "app/media_permission.h"

#include <gtest/gtest.h>

#include "app/firewall/firewall_testing.h"

namespace kav::app {
namespace {

using platform::PermissionAnswer;
using platform::PermissionKind;
using testing::LogLine;

TEST(PermissionPolicy, OwnContentGetsMicrophoneAndCameraOthersTheDefault) {
  struct Case {
    const char* label;
    const char* origin;
    PermissionKind kind;
    PermissionAnswer answer;
    const char* logged;  // nullptr: no line
  };
  // The rows after the two grants differ from a grant in one respect only: first the origin is
  // wrong with a permitted kind, then the kind is wrong with our own origin. The origin must match
  // as a whole, so a longer host that begins with ours, another scheme and an empty origin all
  // fail.
  const Case cases[] = {
      {"main", "app://localhost", PermissionKind::microphone, PermissionAnswer::allow,
       "Granting Microphone to window 'main'"},
      {"session-7f3a", "app://localhost", PermissionKind::camera, PermissionAnswer::allow,
       "Granting Camera to window 'session-7f3a'"},
      // A window navigated to a remote page, or a look-alike origin: no silent grant.
      {"session-7f3a", "https://evil.example", PermissionKind::camera,
       PermissionAnswer::default_handling, nullptr},
      {"main", "app://localhost.evil.example", PermissionKind::microphone,
       PermissionAnswer::default_handling, nullptr},
      {"main", "http://localhost", PermissionKind::microphone, PermissionAnswer::default_handling,
       nullptr},
      {"main", "", PermissionKind::microphone, PermissionAnswer::default_handling, nullptr},
      {"main", "app://localhost", PermissionKind::geolocation, PermissionAnswer::default_handling,
       nullptr},
      {"main", "app://localhost", PermissionKind::notifications, PermissionAnswer::default_handling,
       nullptr},
      {"main", "app://localhost", PermissionKind::clipboard_read,
       PermissionAnswer::default_handling, nullptr},
      {"main", "app://localhost", PermissionKind::display_capture,
       PermissionAnswer::default_handling, nullptr},
      {"main", "app://localhost", PermissionKind::other, PermissionAnswer::default_handling,
       nullptr},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so a line logged for one case is not counted in the next.
    testing::LogCapture logs;
    EXPECT_EQ(media_permission_answer(c.label, c.origin, c.kind), c.answer) << c.origin;
    std::vector<LogLine> expected;
    if (c.logged) expected.push_back({"kav_voda_agent", spdlog::level::info, c.logged});
    // Compares the whole list, so an extra line fails the test just as a missing one does.
    EXPECT_EQ(logs.lines(), expected) << c.origin;
  }
}

}  // namespace
}  // namespace kav::app
