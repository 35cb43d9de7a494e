/*
 * Wraps a webrtcbin data channel behind the layer's DataChannel interface. Calls from the layer go
 * straight to the GObject as property reads, property writes or library calls. Signals take the
 * other way: a static callback turns its data pointer back into the wrapper, copies what the
 * signal carried and posts an event, so handlers run on the connection's strand and not on the
 * thread that raised the signal. The close is the one event with two sources, the signal and
 * connection_closing, and a shared flag lets just the first of them through.
 */
#include "rtc/data_channel_gst.h"

#include <fmt/format.h>

namespace kav::rtc {

std::shared_ptr<GstDataChannel> GstDataChannel::create(
    GstWebRTCDataChannel* channel, EventPoster poster,
    std::shared_ptr<const std::atomic<std::size_t>> peer_message_size) {
  // g_object_get returns a string property as a new allocation owned by the caller, so the raw
  // pointer goes through take_string.
  gchar* raw_label = nullptr;
  g_object_get(channel, "label", &raw_label, nullptr);
  auto wrapper = std::make_shared<GstDataChannel>(channel, gst::take_string(raw_label),
                                                  std::move(poster), std::move(peer_message_size));
  // Connecting needs shared_from_this, which works only once a shared_ptr owns the object, so it
  // can't happen in the constructor.
  wrapper->start();
  return wrapper;
}

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel, std::string label, EventPoster poster,
                               std::shared_ptr<const std::atomic<std::size_t>> peer_message_size)
    : channel_(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))),
      label_(std::move(label)),
      poster_(std::move(poster)),
      peer_message_size_(std::move(peer_message_size)) {}

GstDataChannel::~GstDataChannel() {
  signals_.disconnect_all();
}

void GstDataChannel::start() {
  auto self = shared_from_this();
  // The callbacks get this data back and go through gst::lock, doing nothing when it yields no
  // wrapper.
  signals_.connect(channel_.get(), "on-open", gst::callback(&on_open_signal), self);
  signals_.connect(channel_.get(), "on-close", gst::callback(&on_close_signal), self);
  signals_.connect(channel_.get(), "on-error", gst::callback(&on_error_signal), self);
  signals_.connect(channel_.get(), "on-message-string", gst::callback(&on_message_string_signal),
                   self);
  signals_.connect(channel_.get(), "on-message-data", gst::callback(&on_message_data_signal), self);
  signals_.connect(channel_.get(), "on-buffered-amount-low",
                   gst::callback(&on_buffered_amount_low_signal), self);
}

DataChannelState GstDataChannel::state() const {
  // Stays connecting if the property read writes nothing; the default branch below maps any other
  // value there too.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel_.get(), "ready-state", &state, nullptr);
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return DataChannelState::closed;
    default:
      return DataChannelState::connecting;
  }
}

Status GstDataChannel::send(std::string_view text) {
  // webrtcbin queues a message on a channel that is still connecting; the layer's
  // contract is that only an open channel sends.
  if (state() != DataChannelState::open) {
    return fail(fmt::format("data channel {} is not open", label_));
  }
  // The limit is loaded anew for each send because the value is shared and atomic, so a later
  // change applies to the next message.
  if (auto size = check_message_size(text.size(), peer_message_size_->load()); !size) return size;
  // A string_view need not end in a NUL, which the C function relies on.
  const std::string copy(text);
  GError* raw_error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(channel_.get(), copy.c_str(), &raw_error)) {
    gst::ErrorPtr error(raw_error);
    return fail(fmt::format("sending on data channel {} failed: {}", label_,
                            error ? error->message : "unknown error"));
  }
  return {};
}

std::uint64_t GstDataChannel::buffered_amount() const {
  // g_object_get writes through the pointer with the width of the property, so the variable must
  // be a guint64.
  guint64 amount = 0;
  g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

void GstDataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  // The call is variadic and converts nothing, so the cast fixes the argument at 64 bits.
  g_object_set(channel_.get(), "buffered-amount-low-threshold", static_cast<guint64>(bytes),
               nullptr);
}

// Reports nothing itself; on_close_ runs once the on-close signal reaches report_close.
void GstDataChannel::close() {
  gst_webrtc_data_channel_close(channel_.get());
}

void GstDataChannel::report_close() {
  // exchange returns the old value, so the first caller gets false and goes on, and later ones get
  // true and leave.
  if (close_reported_.exchange(true)) return;
  poster_.post([self = shared_from_this()] { self->on_close_.invoke(); });
}

void GstDataChannel::connection_closing() {
  // Reporting comes first because no on-close signal can arrive after the disconnect.
  report_close();
  signals_.disconnect_all();
}

void GstDataChannel::on_open_signal(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = gst::lock<GstDataChannel>(data)) {
    self->poster_.post([self] { self->on_open_.invoke(); });
  }
}

void GstDataChannel::on_close_signal(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = gst::lock<GstDataChannel>(data)) self->report_close();
}

void GstDataChannel::on_error_signal(GstWebRTCDataChannel*, GError* error, gpointer data) {
  if (auto self = gst::lock<GstDataChannel>(data)) {
    // The GError belongs to the emitter, so its message is copied before the callback returns.
    Error copy(error ? error->message : "data channel error");
    self->poster_.post([self, copy = std::move(copy)] { self->on_error_.invoke(copy); });
  }
}

void GstDataChannel::on_message_string_signal(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  if (auto self = gst::lock<GstDataChannel>(data)) {
    // A null text becomes an empty message; the false marks it as text, where the data callback
    // passes true.
    DataChannelMessage message{text ? std::string(text) : std::string(), false};
    self->poster_.post([self, message = std::move(message)]() mutable {
      self->on_message_.invoke(std::move(message));
    });
  }
}

void GstDataChannel::on_message_data_signal(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  if (auto self = gst::lock<GstDataChannel>(data)) {
    gsize size = 0;
    const auto* raw = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    // Building from pointer and size keeps zero bytes inside the data, and an empty or null buffer
    // becomes an empty message.
    DataChannelMessage message{raw ? std::string(raw, size) : std::string(), true};
    self->poster_.post([self, message = std::move(message)]() mutable {
      self->on_message_.invoke(std::move(message));
    });
  }
}

void GstDataChannel::on_buffered_amount_low_signal(GstWebRTCDataChannel*, gpointer data) {
  if (auto self = gst::lock<GstDataChannel>(data)) {
    self->poster_.post([self] { self->on_buffered_amount_low_.invoke(); });
  }
}

}  // namespace kav::rtc
