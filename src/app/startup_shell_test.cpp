/*
 * Tests the parts of start-up that need no window: how a fatal start error is worded, logged and
 * shown and how it ends the process, the stack of the context thread, the states configure_shell
 * registers, the media permissions and the command-line flag. CapturedLog replaces the installed
 * log sinks with a ring buffer and removes them when it is destroyed, so a test should hold one at
 * a time. LogCheckingBox copies the captured lines at the moment the box is shown, which proves
 * the order of the two.
 */
#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/context_thread.h"
#include "app/fatal_error.h"
#include "app/managed_states.h"
#include "app/run_events.h"
#include "app/setup_hook.h"
#include "app/startup.h"
#include "core/log.h"
#include "core/text/wide_text.h"
#include "platform/system/fake_message_box.h"

namespace kav::app {
namespace {

using ::testing::ElementsAre;

// Captures the log lines of one test.
class CapturedLog {
 public:
  // The buffer keeps the last 64 messages and drops older ones, so a test that logs more would
  // lose its first lines. The level function answers trace whatever it is asked, so no level is
  // held back.
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    // Level, logger name and message, but no time, so that tests can compare whole lines.
    sink_->set_pattern("%l %n: %v");
    log::install_sinks({sink_}, [](std::string_view) { return spdlog::level::trace; });
  }
  ~CapturedLog() {
    log::install_sinks({}, [](std::string_view) { return spdlog::level::info; });
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out = sink_->last_formatted();
    // The formatter closes each message with a line end, which is stripped here so that the
    // expected texts need none.
    for (std::string& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST(StartupFatal, TheBoxTextHasFiveLines) {
  std::string text =
      fatal_box_text("Kav Connect could not start: X", "/home/u/log/kav-connect.log");
  EXPECT_EQ(text,
            "Kav Connect could not start: X\n\nIf this keeps happening, close every Kav Connect "
            "window (also in Task Manager) and start it again.\n\nLog: "
            "/home/u/log/kav-connect.log");
  // Four line breaks separate five lines, two of which are empty.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Writes the error line before the box shows, so the log holds the reason even if the box
// is never read.
class LogCheckingBox : public platform::MessageBoxLayer {
 public:
  explicit LogCheckingBox(const CapturedLog& log) : log_(log) {}
  void show_error_box(const std::u16string& text, const std::u16string& caption) override {
    lines_when_shown = log_.lines();
    shown.push_back({text, caption});
  }
  // Only a reference, so the log has to be declared before the box and outlive it.
  const CapturedLog& log_;
  // The log as it stood when the box was shown. A line written after that would be missing here.
  std::vector<std::string> lines_when_shown;
  std::vector<platform::FakeMessageBox::Shown> shown;
};

TEST(StartupFatal, LogsTheReasonThenShowsTheBox) {
  CapturedLog log;
  LogCheckingBox box(log);
  report_fatal_error("Kav Connect could not start: no display", box);
  EXPECT_THAT(box.lines_when_shown,
              ElementsAre("error kav_voda_agent::app_log: FATAL: Kav Connect could not start: no "
                          "display"));
  ASSERT_EQ(box.shown.size(), 1u);
  EXPECT_EQ(box.shown[0].caption, to_wide_nul("Kav Connect"));
  // The caption carries its terminating NUL as part of the string, so it is the last character.
  EXPECT_EQ(box.shown[0].caption.back(), u'\0');
  std::string text = from_wide_lossy(box.shown[0].text);
  EXPECT_TRUE(text.starts_with("Kav Connect could not start: no display\n\n")) << text;
  EXPECT_TRUE(text.ends_with("kav-connect.log")) << text;
}

TEST(StartupFatalDeathTest, EndsWithCodeOneAfterTheBox) {
  // This style runs the test program anew for the child instead of only forking, so threads
  // started by earlier tests cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::FakeMessageBox box;
        show_fatal_error_and_exit("Kav Connect could not start: x", box);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(StartupContextThread, HasExactlyEightMebibytesOfStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  // The call returns after the function has finished on its thread, so plain locals captured by
  // reference are enough to bring the results back.
  run_on_thread_with_stack(context_thread_stack_size, [&] {
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so the size is the one it really has. A failed
    // ASSERT leaves only the lambda; stack then stays 0 and the check below fails as well.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
  });
  // 8 * 1024 * 1024 = 8388608 bytes.
  EXPECT_EQ(stack, 8388608u);
  EXPECT_TRUE(other_thread);
}

TEST(StartupShell, ManagesTheEightStatesInTheirOrder) {
  // Stand-ins for the viewer's two states, which the program hands in.
  struct ViewerRegistry {};
  struct CallRegistry {};
  SharedState shared = make_shared_state(PersistedAgentConfig{}, {});
  // The callback's two states have to land between ReconnectNotify and WaHost. States are told
  // apart by type, so empty local types are enough to mark the places.
  platform::Builder builder =
      configure_shell(shared, std::make_shared<CommandTable>(), [](platform::Builder& b) {
        b.manage(std::make_shared<ViewerRegistry>()).manage(std::make_shared<CallRegistry>());
      });
  EXPECT_THAT(
      builder.states().order(),
      ElementsAre(
          std::type_index(typeid(SharedAgentRuntime)), std::type_index(typeid(PeerClosedSender)),
          std::type_index(typeid(ReconnectNotify)), std::type_index(typeid(ViewerRegistry)),
          std::type_index(typeid(CallRegistry)), std::type_index(typeid(WaHost)),
          std::type_index(typeid(SpeedTestState)), std::type_index(typeid(SessionSecrets))));
  EXPECT_EQ(builder.states().get<SharedAgentRuntime>(), shared.runtime);
}

TEST(StartupShell, GrantsMicrophoneAndCameraOnlyWithOneLineEach) {
  CapturedLog log;
  EXPECT_EQ(grant_media_permission("session-7", platform::PermissionKind::microphone),
            platform::PermissionAnswer::allow);
  EXPECT_EQ(grant_media_permission("main", platform::PermissionKind::camera),
            platform::PermissionAnswer::allow);
  // None of these four may add a log line: the check below accepts exactly the two lines of the
  // grants above.
  for (auto kind :
       {platform::PermissionKind::geolocation, platform::PermissionKind::notifications,
        platform::PermissionKind::clipboard_read, platform::PermissionKind::display_capture}) {
    EXPECT_EQ(grant_media_permission("main", kind), platform::PermissionAnswer::default_handling);
  }
  EXPECT_THAT(log.lines(),
              ElementsAre("info kav_voda_agent: Granting Microphone to window 'session-7'",
                          "info kav_voda_agent: Granting Camera to window 'main'"));
}

TEST(StartupOptions, AutomationOnlyWithItsFlag) {
  char program[] = "kav-connect";
  char flag[] = "--automation";
  char other[] = "--something";
  char* with[] = {program, other, flag};
  char* without[] = {program, other};
  // The flag is found at index 2, behind an argument that is not known and is skipped.
  EXPECT_TRUE(StartupOptions::from_arguments(3, with).automation);
  EXPECT_FALSE(StartupOptions::from_arguments(2, without).automation);
  // The same array with a count of 1 holds just the program name. The loop starts at index 1, so
  // the flag further back is not read.
  EXPECT_FALSE(StartupOptions::from_arguments(1, with).automation);
}

}  // namespace
}  // namespace kav::app
