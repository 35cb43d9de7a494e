#include "rtc/data_channel_gst.h"

#include <algorithm>
#include <charconv>
#include <random>
#include <string_view>

#include <fmt/format.h>
#include <gst/sctp/sctpreceivemeta.h>

#include "core/log.h"

namespace kav::rtc {

namespace {

// The payload protocols of a text (the second one, deprecated, is a piece of one).
constexpr guint32 ppid_string = 51;
constexpr guint32 ppid_string_partial = 54;

std::string random_key() {
  std::random_device device;
  std::string key;
  for (int i = 0; i < 4; ++i) key += fmt::format("{:08x}", device());
  return key + ":";
}

}  // namespace

// ---- incoming texts ----------------------------------------------------------------

IncomingTexts::IncomingTexts() : key_(random_key()) {}

void IncomingTexts::watch(GstElement* sctpdec) {
  // The decoder adds a stream's pad before it passes the stream's first message on.
  // Gone with the decoder; a connection that is gone leaves the probes without effect.
  g_signal_connect_data(sctpdec, "pad-added", gst::callback(&on_pad_added),
                        gst::new_weak_data(shared_from_this()),
                        &gst::free_weak_closure_data<IncomingTexts>, GConnectFlags(0));
}

void IncomingTexts::watch_pad(GstPad* pad) {
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &on_buffer,
                    gst::new_weak_data(shared_from_this()), &gst::free_weak_data<IncomingTexts>);
}

void IncomingTexts::on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  if (auto self = gst::lock<IncomingTexts>(data)) self->watch_pad(pad);
}

GstPadProbeReturn IncomingTexts::on_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto self = gst::lock<IncomingTexts>(data);
  if (!self) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (GstBuffer* replacement = self->replacement(buffer)) {
    gst_buffer_unref(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = replacement;
  }
  return GST_PAD_PROBE_OK;
}

GstBuffer* IncomingTexts::replacement(GstBuffer* buffer) {
  const GstSctpReceiveMeta* meta = gst_sctp_buffer_get_receive_meta(buffer);
  if (!meta || (meta->ppid != ppid_string && meta->ppid != ppid_string_partial)) return nullptr;
  const guint32 ppid = meta->ppid;
  GstMapInfo map = GST_MAP_INFO_INIT;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return nullptr;
  const std::string_view bytes(reinterpret_cast<const char*>(map.data), map.size);
  std::optional<std::string> key;
  if (bytes.find('\0') != std::string_view::npos) key = keep(std::string(bytes));
  gst_buffer_unmap(buffer, &map);
  if (!key) return nullptr;
  GstBuffer* out = gst_buffer_new_memdup(key->data(), key->size());
  gst_sctp_buffer_add_receive_meta(out, ppid);
  return out;
}

std::string IncomingTexts::keep(std::string text) {
  std::lock_guard lock(mutex_);
  const std::uint64_t number = next_number_++;
  // A text above the whole bound is not kept: its key finds nothing.
  if (text.size() <= kept_bytes_limit) {
    while (!kept_.empty() &&
           (kept_.size() >= kept_texts_limit || kept_bytes_ + text.size() > kept_bytes_limit)) {
      kept_bytes_ -= kept_.front().text.size();
      kept_.pop_front();
    }
    kept_bytes_ += text.size();
    kept_.push_back({number, std::move(text)});
  }
  return key_ + std::to_string(number);
}

std::optional<std::string> IncomingTexts::take(const char* text) {
  const std::string_view given(text ? text : "");
  if (!given.starts_with(key_)) return std::string(given);
  std::uint64_t number = 0;
  const std::string_view digits = given.substr(key_.size());
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  std::lock_guard lock(mutex_);
  if (error == std::errc() && end == digits.data() + digits.size()) {
    // Kept in the order of their numbers; the one asked for is nearly always the first.
    const auto it = std::lower_bound(
        kept_.begin(), kept_.end(), number,
        [](const Kept& kept, std::uint64_t wanted) { return kept.number < wanted; });
    if (it != kept_.end() && it->number == number) {
      std::string whole = std::move(it->text);
      kept_bytes_ -= whole.size();
      kept_.erase(it);
      return whole;
    }
  }
  log_dropped();
  return std::nullopt;
}

std::size_t IncomingTexts::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

void IncomingTexts::log_dropped() {
  // The peer decides how often this happens: the line is limited like other repeats.
  const RepeatLimiter::Decision decision = dropped_.check("dropped");
  if (!decision.write) return;
  log::get("kav_voda_agent::webrtc_peer")
      ->warn("A data-channel text holding a NUL was dropped: it could not be kept whole{}",
             decision.suffix());
}

// ---- data channels -------------------------------------------------------------------

std::shared_ptr<GstDataChannel> GstDataChannel::create(
    GstWebRTCDataChannel* channel, EventPoster poster,
    std::shared_ptr<const std::atomic<std::size_t>> peer_message_size,
    std::shared_ptr<IncomingTexts> incoming_texts) {
  gchar* raw_label = nullptr;
  g_object_get(channel, "label", &raw_label, nullptr);
  auto wrapper =
      std::make_shared<GstDataChannel>(channel, gst::take_string(raw_label), std::move(poster),
                                       std::move(peer_message_size), std::move(incoming_texts));
  wrapper->start();
  return wrapper;
}

GstDataChannel::GstDataChannel(GstWebRTCDataChannel* channel, std::string label, EventPoster poster,
                               std::shared_ptr<const std::atomic<std::size_t>> peer_message_size,
                               std::shared_ptr<IncomingTexts> incoming_texts)
    : channel_(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))),
      label_(std::move(label)),
      poster_(std::move(poster)),
      peer_message_size_(std::move(peer_message_size)),
      incoming_texts_(std::move(incoming_texts)) {}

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
  if (auto size = check_message_size(text.size(), peer_message_size_->load()); !size) return size;
  if (auto whole = check_no_nul(text); !whole) return whole;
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
    // An empty text comes as null.
    std::optional<std::string> whole = text ? self->incoming_texts_->take(text) : std::string();
    if (!whole) return;
    DataChannelMessage message{std::move(*whole), false};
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
