#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gst/webrtc/webrtc.h>

#include "core/repeat_limiter.h"
#include "rtc/callback_slot.h"
#include "rtc/gst_handles.h"
#include "rtc/gst_signal.h"
#include "rtc/handler_slots.h"
#include "rtc/peer_connection.h"

namespace kav::rtc {

// The peer's texts that hold a NUL, carried past webrtcbin whole. Its string signal hands
// a text over as a C string, which ends at the first NUL; the connection's SCTP decoder
// still has the whole message. A probe on the decoder's streams keeps such a text and
// passes a key on in its place, under which the string handler takes the text back.
// Other messages pass untouched. The key holds a secret of this connection's, so no
// text a peer sends can pose as one. Shared by the probes (on the decoder's streaming
// threads) and the connection's data channels (on webrtcbin's thread).
class IncomingTexts : public std::enable_shared_from_this<IncomingTexts> {
 public:
  // What the kept texts may hold together. A text waits here until webrtcbin's thread
  // hands its key over, which on a loaded machine comes well behind a burst: the count
  // is far above what an honest sender has waiting, and the bytes bound what a flood can
  // make us hold. Past a bound the oldest is forgotten, and dropped when its key comes.
  static constexpr std::size_t kept_bytes_limit = 1024 * 1024;
  static constexpr std::size_t kept_texts_limit = 65536;

  IncomingTexts();

  // Watches every stream the connection's SCTP decoder adds from now on.
  void watch(GstElement* sctpdec);
  // Watches the pad one stream's messages come out of.
  void watch_pad(GstPad* pad);

  // The text a string signal handed over, whole; nothing when it stands for a text that
  // was not kept (a warn line says so).
  std::optional<std::string> take(const char* text);

  std::size_t kept_bytes() const;

 private:
  struct Kept {
    std::uint64_t number;
    std::string text;
  };

  // The buffer to pass on in place of `buffer`, or null when it passes as it is.
  GstBuffer* replacement(GstBuffer* buffer);
  std::string keep(std::string text);
  void log_dropped();

  static void on_pad_added(GstElement*, GstPad* pad, gpointer data);
  static GstPadProbeReturn on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data);

  const std::string key_;
  mutable std::mutex mutex_;
  std::deque<Kept> kept_;
  std::size_t kept_bytes_ = 0;
  std::uint64_t next_number_ = 0;
  RepeatLimiter dropped_;
};

// A webrtcbin data channel. Its events go through the connection's poster.
class GstDataChannel final : public DataChannelSlots,
                             public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Takes a reference to `channel` and connects its signals.
  // `peer_message_size` is the largest message the peer announced it takes;
  // `incoming_texts` is the connection's.
  static std::shared_ptr<GstDataChannel> create(
      GstWebRTCDataChannel* channel, EventPoster poster,
      std::shared_ptr<const std::atomic<std::size_t>> peer_message_size,
      std::shared_ptr<IncomingTexts> incoming_texts);

  GstDataChannel(GstWebRTCDataChannel* channel, std::string label, EventPoster poster,
                 std::shared_ptr<const std::atomic<std::size_t>> peer_message_size,
                 std::shared_ptr<IncomingTexts> incoming_texts);
  ~GstDataChannel() override;

  const std::string& label() const override { return label_; }
  DataChannelState state() const override;
  Status send(std::string_view text) override;
  std::uint64_t buffered_amount() const override;
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override;
  void close() override;

  // The connection is closing: reports the close unless the channel already did, and
  // stops listening to the stack.
  void connection_closing();
  // Starts listening to the stack's signals.
  void start();

 private:
  void report_close();

  static void on_open_signal(GstWebRTCDataChannel*, gpointer data);
  static void on_close_signal(GstWebRTCDataChannel*, gpointer data);
  static void on_error_signal(GstWebRTCDataChannel*, GError* error, gpointer data);
  static void on_message_string_signal(GstWebRTCDataChannel*, gchar* text, gpointer data);
  static void on_message_data_signal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);
  static void on_buffered_amount_low_signal(GstWebRTCDataChannel*, gpointer data);

  gst::GObjectPtr<GstWebRTCDataChannel> channel_;
  std::string label_;
  EventPoster poster_;
  std::shared_ptr<const std::atomic<std::size_t>> peer_message_size_;
  std::shared_ptr<IncomingTexts> incoming_texts_;
  gst::SignalConnections signals_;
  std::atomic<bool> close_reported_{false};
};

}  // namespace kav::rtc
