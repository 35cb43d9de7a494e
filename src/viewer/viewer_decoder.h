#pragma once

// The decode thread of one remote video track: receive counters, OpenH264 decoding into
// the viewer's frame slot, and keyframe requests when decoding cannot go on cleanly.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "rtc/peer_connection.h"
#include "viewer/track_feed.h"
#include "viewer/viewer_frame.h"

struct ISVCDecoder;

namespace kav::viewer {

struct ViewerPeer;

// One OpenH264 decoder, configured as the viewer needs it: no trace, threads chosen by
// OpenH264, no error concealment.
class ViewerDecoder {
 public:
  static Result<std::unique_ptr<ViewerDecoder>> create();
  explicit ViewerDecoder(ISVCDecoder* decoder) : decoder_(decoder) {}
  ~ViewerDecoder();
  ViewerDecoder(const ViewerDecoder&) = delete;
  ViewerDecoder& operator=(const ViewerDecoder&) = delete;

  struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PlaneView y, u, v;
  };
  // Decodes one Annex-B access unit. nullopt: no picture (yet); an error: the decoder's
  // diagnostic text. The picture's planes stay valid until the next call.
  Result<std::optional<Picture>> decode(std::span<const std::uint8_t> access_unit);

 private:
  ISVCDecoder* decoder_;
};

// The body of the "kav-viewer-decode" thread for one video track.
void run_viewer_decoder(std::shared_ptr<ViewerPeer> viewer, std::shared_ptr<rtc::RemoteTrack> track,
                        std::shared_ptr<TrackFeed> feed);

// Starts that thread among the viewer's decode threads; false when the OS refused to start
// it or the viewer was stopped.
bool start_viewer_decoder(std::shared_ptr<ViewerPeer> viewer,
                          std::shared_ptr<rtc::RemoteTrack> track, std::shared_ptr<TrackFeed> feed);

inline constexpr std::string_view decode_thread_name = "kav-viewer-decode";

}  // namespace kav::viewer
