/*
 * Checks what a new set of session cells holds, that two sets share nothing, and how the injector
 * keeps track of held keys. The first two tests work on the result of make_stream_controls; the
 * last builds an InputInjector over a fake injection backend, so no real key events are sent.
 */
#include "stream/stream_controls.h"

#include <gtest/gtest.h>

#include "platform/input/fake_input_injection.h"

namespace kav::stream {
namespace {

TEST(StreamControls, CellsStartWithTheirInitialValues) {
  const StreamControls c = make_stream_controls();
  EXPECT_FALSE(c.stop->load());
  EXPECT_TRUE(c.peer_alive->load());
  EXPECT_TRUE(c.input_injector->injector.held_keys().empty());
  EXPECT_EQ(c.selected_monitor->load(), 0U);
  EXPECT_TRUE(c.keyframe_requested->load());
  EXPECT_EQ(c.target_bitrate_bps->load(), 1'500'000U);
  EXPECT_EQ(c.target_fps->load(), 30U);
  EXPECT_EQ(c.sent_fps->load(), 0U);
  EXPECT_EQ(c.sent_kbps->load(), 0U);
  EXPECT_EQ(c.capture_width->load(), 0U);
  EXPECT_EQ(c.capture_height->load(), 0U);
  EXPECT_FALSE(c.secure_desktop->load());
  EXPECT_EQ(c.monitors, nullptr);
}

TEST(StreamControls, EachCellIsItsOwnValue) {
  const StreamControls a = make_stream_controls();
  const StreamControls b = make_stream_controls();
  a.stop->store(true);
  EXPECT_FALSE(b.stop->load());
  // This compares the pointers, not the numbers: both cells hold 0, so it passes only because each
  // has its own allocation.
  EXPECT_NE(a.sent_fps, a.sent_kbps);
}

TEST(InputInjector, ReleaseLetsGoOfEveryHeldKeyOnce) {
  InputInjector injector(std::make_unique<platform::FakeInputInjection>(),
                         platform::system_secure_desktop());
  injector.note_key_down({0x10, false});
  // Code and flag together identify a key. The repeated 0x10 adds nothing, while 0xA3 with true
  // and with false are two entries, which gives 3.
  injector.note_key_down({0x10, false});
  injector.note_key_down({0xA3, true});
  injector.note_key_down({0xA3, false});
  injector.note_key_up({0x41, false});  // never pressed: no change
  EXPECT_EQ(injector.held_keys().size(), 3U);
  const auto released = injector.release_held_keys();
  ASSERT_EQ(released.size(), 3U);
  EXPECT_EQ(released[0], (HeldKey{0x10, false}));
  EXPECT_TRUE(injector.held_keys().empty());
  // The first release emptied the list, so a second one has nothing left to let go of.
  EXPECT_TRUE(injector.release_held_keys().empty());
}

}  // namespace
}  // namespace kav::stream
