#include "platform/capture/monitor_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace kav::platform {
namespace {

MonitorInfo primary_fallback() {
  return MonitorInfo{0, "DISPLAY0", "Primary Display", 1920, 1080, 0, 0, 1.0F, true};
}

std::string object_with(const std::vector<MonitorInfo>& monitors) {
  json::Writer out;
  out.begin_object();
  write_monitors_field(out, monitors);
  out.end_object();
  return out.take();
}

TEST(MonitorJsonTest, WrittenFormInRecordOrder) {
  EXPECT_EQ(object_with({primary_fallback()}),
            R"({"monitors":[{"index":0,"id":"DISPLAY0","name":"Primary Display","width":1920,)"
            R"("height":1080,"x":0,"y":0,"dpiScale":1.0,"isPrimary":true}]})");

  MonitorInfo left{1, "\\\\.\\DISPLAY2", "\\\\.\\DISPLAY2", 1280, 1024, -1280, -56, 1.0F, false};
  EXPECT_EQ(object_with({primary_fallback(), left}),
            R"({"monitors":[{"index":0,"id":"DISPLAY0","name":"Primary Display","width":1920,)"
            R"("height":1080,"x":0,"y":0,"dpiScale":1.0,"isPrimary":true},)"
            R"({"index":1,"id":"\\\\.\\DISPLAY2","name":"\\\\.\\DISPLAY2","width":1280,)"
            R"("height":1024,"x":-1280,"y":-56,"dpiScale":1.0,"isPrimary":false}]})");

  EXPECT_EQ(object_with({}), R"({"monitors":[]})");
}

TEST(MonitorJsonTest, CommaOnlyAfterAMemberAndObjectLeftOpen) {
  json::Writer out;
  out.begin_object();
  out.key("a").u64(1);
  write_monitors_field(out, {});
  out.key("b").boolean(true);
  out.end_object();
  EXPECT_EQ(out.text(), R"({"a":1,"monitors":[],"b":true})");
}

struct ScaleCase {
  float scale;
  const char* written;
  const char* tree;
};

TEST(MonitorJsonTest, ScaleInBothForms) {
  const ScaleCase cases[] = {
      {1.0F, "1.0", "1.0"},
      {1.1F, "1.1", "1.100000023841858"},
      {1.25F, "1.25", "1.25"},
      {1.5F, "1.5", "1.5"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "null"},
      {std::numeric_limits<float>::infinity(), "null", "null"},
      {-std::numeric_limits<float>::infinity(), "null", "null"},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.written);
    MonitorInfo m = primary_fallback();
    m.dpi_scale = c.scale;
    std::string written = object_with({m});
    EXPECT_NE(written.find(std::string("\"dpiScale\":") + c.written + ","), std::string::npos)
        << written;
    std::string tree = json::dump_tree(monitors_to_json({m}));
    EXPECT_NE(tree.find(std::string("{\"dpiScale\":") + c.tree + ","), std::string::npos) << tree;
  }
}

TEST(MonitorJsonTest, TreeFormHasSortedKeys) {
  MonitorInfo right{1, "RIGHT", "RIGHT", 640, 480, 640, -10, 1.0F, false};
  EXPECT_EQ(json::dump_tree(monitors_to_json({primary_fallback(), right})),
            R"([{"dpiScale":1.0,"height":1080,"id":"DISPLAY0","index":0,"isPrimary":true,)"
            R"("name":"Primary Display","width":1920,"x":0,"y":0},)"
            R"({"dpiScale":1.0,"height":480,"id":"RIGHT","index":1,"isPrimary":false,)"
            R"("name":"RIGHT","width":640,"x":640,"y":-10}])");
  EXPECT_EQ(json::dump_tree(monitors_to_json({})), "[]");
}

}  // namespace
}  // namespace kav::platform
