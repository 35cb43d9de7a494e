#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gst/gst.h>

#include "rtc/callback_slot.h"
#include "rtc/gst_handles.h"
#include "rtc/h264_assembler.h"
#include "rtc/handler_slots.h"
#include "rtc/peer_connection.h"

namespace kav::rtc {

// The outgoing H.264 track: appsrc ! h264parse ! rtph264pay ! capsfilter ! webrtcbin.
class GstLocalVideoTrack final : public LocalVideoTrackSlots,
                                 public std::enable_shared_from_this<GstLocalVideoTrack> {
 public:
  // Builds the branch inside `pipeline` and links it to a new sink pad of `webrtc`.
  static Result<std::shared_ptr<GstLocalVideoTrack>> create(GstElement* pipeline,
                                                            GstElement* webrtc,
                                                            const VideoTrackInit& init,
                                                            EventPoster poster);

  GstLocalVideoTrack(GstElement* appsrc, EventPoster poster);

  Status write_sample(std::span<const std::uint8_t> access_unit,
                      std::chrono::nanoseconds duration) override;

  void connection_closing() { closed_ = true; }

  // The ids the offer carries in its a=msid line (webrtcbin writes ids of its own).
  const std::string& track_id() const { return track_id_; }
  const std::string& stream_id() const { return stream_id_; }
  void set_ids(std::string track_id, std::string stream_id) {
    track_id_ = std::move(track_id);
    stream_id_ = std::move(stream_id);
  }

 private:
  static GstPadProbeReturn on_upstream_event(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  gst::ObjectPtr<GstElement> appsrc_;
  EventPoster poster_;
  std::atomic<bool> closed_{false};
  std::string track_id_;
  std::string stream_id_;
};

// A track the peer sends: webrtcbin's src pad ! fakesink. The packets are taken from the
// pad as they pass; an H.264 track's access units are rebuilt from them by our own
// assembler, which bounds what the units being built may hold (rtph264depay keeps whatever
// a fragment that never ends brings), within `unit_budget`, which the connection's tracks
// share.
class GstRemoteTrack final : public RemoteTrackSlots,
                             public std::enable_shared_from_this<GstRemoteTrack> {
 public:
  static Result<std::shared_ptr<GstRemoteTrack>> create(GstElement* pipeline, GstPad* pad,
                                                        EventPoster poster,
                                                        std::shared_ptr<SharedBudget> unit_budget);

  GstRemoteTrack(GstPad* pad, TrackKind kind, std::uint32_t ssrc, EventPoster poster);

  TrackKind kind() const override { return kind_; }
  std::uint32_t ssrc() const override { return ssrc_; }
  Status request_keyframe(KeyframeRequest kind) override;

  GstPad* pad() const { return pad_.get(); }
  // Reports the end once, from the pad going away or the connection closing.
  void report_ended();

 private:
  Status build_branch(GstElement* pipeline, std::shared_ptr<SharedBudget> unit_budget);
  static GstPadProbeReturn on_rtp(GstPad* pad, GstPadProbeInfo* info, gpointer data);
  void report_packet(GstBuffer* buffer);

  gst::ObjectPtr<GstPad> pad_;
  TrackKind kind_;
  std::uint32_t ssrc_;
  EventPoster poster_;
  std::atomic<bool> ended_{false};
  // H.264 only. Used on the pad's streaming thread; the lock is there because GStreamer
  // does not promise that one thread streams a pad for its whole life (after a flush or a
  // reconfiguration another may take over).
  std::mutex assembler_mutex_;
  std::optional<H264Assembler> assembler_;
};

}  // namespace kav::rtc
