#include "rtc/data_channel_gst.h"

#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/sctp/sctpreceivemeta.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace kav::rtc {
namespace {

using namespace std::string_literals;

constexpr guint32 text_ppid = 51;
constexpr guint32 text_piece_ppid = 54;
constexpr guint32 binary_ppid = 53;

struct Passed {
  std::string bytes;
  std::optional<guint32> ppid;
};

// A stream of the SCTP decoder: what is pushed into `src` is what webrtcbin's channel
// gets, as recorded at `sink`.
class IncomingTextsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    src_ = gst_pad_new("src", GST_PAD_SRC);
    sink_ = gst_pad_new("sink", GST_PAD_SINK);
    g_object_set_data(G_OBJECT(sink_), "test", this);
    gst_pad_set_chain_function(sink_, &on_chain);
    ASSERT_EQ(gst_pad_link(src_, sink_), GST_PAD_LINK_OK);
    gst_pad_set_active(sink_, TRUE);
    gst_pad_set_active(src_, TRUE);
    gst_pad_push_event(src_, gst_event_new_stream_start("texts"));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_BYTES);
    gst_pad_push_event(src_, gst_event_new_segment(&segment));
    texts_->watch_pad(src_);
  }
  void TearDown() override {
    gst_pad_set_active(src_, FALSE);
    gst_pad_set_active(sink_, FALSE);
    gst_object_unref(src_);
    gst_object_unref(sink_);
  }

  // What the channel gets for one message.
  Passed push(const std::string& bytes, std::optional<guint32> ppid) {
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
    if (ppid) gst_sctp_buffer_add_receive_meta(buffer, *ppid);
    EXPECT_EQ(gst_pad_push(src_, buffer), GST_FLOW_OK);
    Passed out = passed_.back();
    passed_.clear();
    return out;
  }

  static GstFlowReturn on_chain(GstPad* pad, GstObject*, GstBuffer* buffer) {
    auto* self = static_cast<IncomingTextsTest*>(g_object_get_data(G_OBJECT(pad), "test"));
    Passed passed;
    GstMapInfo map = GST_MAP_INFO_INIT;
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      passed.bytes.assign(reinterpret_cast<const char*>(map.data), map.size);
      gst_buffer_unmap(buffer, &map);
    }
    if (const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer)) {
      passed.ppid = meta->ppid;
    }
    gst_buffer_unref(buffer);
    self->passed_.push_back(std::move(passed));
    return GST_FLOW_OK;
  }

  // What the string signal hands over for what passed: a C string.
  std::optional<std::string> deliver(const Passed& passed) {
    return texts_->take(passed.bytes.c_str());
  }

  std::shared_ptr<IncomingTexts> texts_ = std::make_shared<IncomingTexts>();
  GstPad* src_ = nullptr;
  GstPad* sink_ = nullptr;
  std::vector<Passed> passed_;
};

TEST_F(IncomingTextsTest, TextsHoldingANulArriveWholeAndEverythingElsePassesAsItIs) {
  struct Case {
    std::string bytes;
    std::optional<guint32> ppid;
    bool replaced;
  };
  const std::vector<Case> cases{
      {"plain text", text_ppid, false}, {"a\0b"s, text_ppid, true},
      {"\0"s, text_ppid, true},         {"ends with\0"s, text_piece_ppid, true},
      {"x\0y"s, binary_ppid, false},    {"no meta\0"s, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const Passed passed = push(c.bytes, c.ppid);
    EXPECT_EQ(passed.ppid, c.ppid) << c.bytes;
    if (!c.replaced) {
      EXPECT_EQ(passed.bytes, c.bytes);
      continue;
    }
    // What passes on holds no NUL, so the C string loses nothing of it.
    EXPECT_EQ(passed.bytes.find('\0'), std::string::npos) << c.bytes;
    EXPECT_EQ(deliver(passed), c.bytes);
    // It is given back once.
    EXPECT_EQ(deliver(passed), std::nullopt) << c.bytes;
  }
  EXPECT_EQ(texts_->kept_bytes(), 0u);

  // What stands for a text is this connection's own: to another one it is an ordinary
  // text, which passes as it is.
  const Passed key = push("a\0b"s, text_ppid);
  auto other = std::make_shared<IncomingTexts>();
  EXPECT_EQ(other->take(key.bytes.c_str()), key.bytes);
  EXPECT_EQ(deliver(key), "a\0b"s);
}

TEST_F(IncomingTextsTest, AFloodOfTextsHoldingANulIsBoundedAndItsDropsAreLoggedSparingly) {
  testing::LogCapture log("kav_voda_agent::webrtc_peer");
  // A peer that sends texts faster than they are handed over, big and small.
  std::vector<Passed> big;
  const std::string chunk = "\0"s + std::string(64 * 1024 - 1, 'z');
  for (int i = 0; i < 40; ++i) {
    big.push_back(push(chunk, text_ppid));
    EXPECT_LE(texts_->kept_bytes(), IncomingTexts::kept_bytes_limit);
  }
  std::vector<Passed> small;
  for (std::size_t i = 0; i < IncomingTexts::kept_texts_limit + 50; ++i) {
    small.push_back(push("\0"s + std::to_string(i), text_ppid));
  }
  // One text above the whole bound is never kept.
  const Passed huge = push("\0"s + std::string(IncomingTexts::kept_bytes_limit, 'h'), text_ppid);
  EXPECT_LE(texts_->kept_bytes(), IncomingTexts::kept_bytes_limit);

  // The oldest were forgotten and are dropped; the newest still arrive whole, in order.
  EXPECT_EQ(deliver(big.front()), std::nullopt);
  EXPECT_EQ(deliver(small.front()), std::nullopt);
  EXPECT_EQ(deliver(huge), std::nullopt);
  for (std::size_t i = 50; i < small.size(); ++i) {
    EXPECT_EQ(deliver(small[i]), "\0"s + std::to_string(i));
  }
  for (const auto& passed : big) (void)deliver(passed);
  EXPECT_EQ(texts_->kept_bytes(), 0u);

  const auto warnings = log.starting_with("warning A data-channel text holding a NUL was dropped");
  ASSERT_GE(warnings.size(), 1u);
  EXPECT_LE(warnings.size(), 2u) << "the drops flooded the log";
}

}  // namespace
}  // namespace kav::rtc
