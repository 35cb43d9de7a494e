#pragma once

#include <atomic>
#include <memory>

#include <gst/webrtc/webrtc.h>

#include "rtc/callback_slot.h"
#include "rtc/gst_handles.h"
#include "rtc/gst_signal.h"
#include "rtc/handler_slots.h"
#include "rtc/peer_connection.h"

namespace kav::rtc {

// A webrtcbin data channel. Its events go through the connection's poster.
class GstDataChannel final : public DataChannelSlots,
                             public std::enable_shared_from_this<GstDataChannel> {
 public:
  // Takes a reference to `channel` and connects its signals.
  // `peer_message_size` is the largest message the peer announced it takes.
  static std::shared_ptr<GstDataChannel> create(
      GstWebRTCDataChannel* channel, EventPoster poster,
      std::shared_ptr<const std::atomic<std::size_t>> peer_message_size);

  GstDataChannel(GstWebRTCDataChannel* channel, std::string label, EventPoster poster,
                 std::shared_ptr<const std::atomic<std::size_t>> peer_message_size);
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
  gst::SignalConnections signals_;
  std::atomic<bool> close_reported_{false};
};

}  // namespace kav::rtc
