#include "stream/input/input_message.h"

#include <gtest/gtest.h>

#include <string>

namespace kav::stream {
namespace {

TEST(InputMessage, ReadsEveryVariant) {
  struct Case {
    std::string text;
    InputMessage want;
  };
  const Case cases[] = {
      {R"({"x":0.25,"type":"mouse_move","monitorIndex":1,"y":1,"seq":7,"extra":[1]})",
       MouseMove{1, 0.25, 1.0, 7}},
      {R"({"type":"mouse_button","monitorIndex":0,"button":"left","action":"dblclick","x":0,"y":0.5,"seq":1})",
       MouseButton{0, "left", "dblclick", 0.0, 0.5, 1}},
      {R"({"type":"mouse_wheel","monitorIndex":0,"deltaX":0,"deltaY":-120,"x":0.5,"y":0.5,"seq":2})",
       MouseWheel{0, 0, -120, 0.5, 0.5, 2}},
      {R"({"type":"key_event","action":"down","vkCode":65,"code":"KeyA","extended":false,"shift":true,"ctrl":false,"alt":false,"meta":false,"seq":3})",
       KeyEvent{"down", 65, "KeyA", false, true, false, false, false, 3}},
      {R"( {"type":"release_all_keys"} )", ReleaseAllKeys{}},
      // The array form: the type, then the fields in order.
      {R"(["mouse_move",0,1,0,9])", MouseMove{0, 1.0, 0.0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_input_message(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, c.want);
  }
}

TEST(InputMessage, RefusesWhatTheStrictReaderRefuses) {
  const char* cases[] = {
      R"({"type":"mouse_move","monitorIndex":0,"x":0,"y":0})",  // no seq
      R"({"type":"mouse_wheel","monitorIndex":0,"deltaX":2.5,"deltaY":0,"x":0,"y":0,"seq":1})",
      R"({"type":"mouse_move","monitorIndex":1.0,"x":0,"y":0,"seq":1})",  // a fraction part
      R"({"type":"mouse_move","monitorIndex":-1,"x":0,"y":0,"seq":1})",
      R"({"type":"key_event","action":"down","vkCode":70000,"code":"","extended":false,"shift":false,"ctrl":false,"alt":false,"meta":false,"seq":1})",
      R"({"type":"mouse_wheel","monitorIndex":0,"deltaX":2147483648,"deltaY":0,"x":0,"y":0,"seq":1})",
      R"({"type":"mouse_move","monitorIndex":0,"x":"0","y":0,"seq":1})",
      R"({"type":"mouse_move","monitorIndex":0,"x":0,"x":0,"y":0,"seq":1})",  // repeated key
      R"({"type":"mouse_move","type":"mouse_move","monitorIndex":0,"x":0,"y":0,"seq":1})",
      R"({"type":"mouse_teleport"})",
      R"({"type":7})",
      R"({"monitorIndex":0})",
      R"({"type":"release_all_keys"} x)",
      R"("release_all_keys")",
      R"([])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto read = parse_input_message(text);
    EXPECT_FALSE(read.has_value());
    if (!read) {
      EXPECT_FALSE(read.error().text().empty());
    }
  }
}

}  // namespace
}  // namespace kav::stream
