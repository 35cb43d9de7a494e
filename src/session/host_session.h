#pragma once

// The shared record of one running host session, held by
// AgentRuntime's `live_session` and by short-lived copies that commands and the dispatcher
// take. Handlers, callbacks and workers hold only the cells and channels they were given,
// never the record, so a weak reference to it (the watchdog's) stops resolving once
// `live_session` let it go. Dropping the record does not end the session; only the
// session host's close does.
//
// Lock order: the AgentRuntime lock before any lock in here; no lock in here is held
// across a wait or a send (except the channel slots, held across one send), and never two
// at once; the early-candidate lock is never taken while AgentRuntime is held.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/async_mutex.h"
#include "peer/session_channel.h"
#include "rtc/peer_connection.h"
#include "stream/call_signal_queue.h"
#include "stream/stream_controls.h"

namespace kav::session {

// One file that the viewer offered in the running session.
struct PendingFileTransfer {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t file_size_bytes = 0;
  std::uint64_t received_bytes = 0;
  // "pending_approval", "transferring", "rejected", "completed", "cancelled" or "failed".
  std::string status;
  // Why a "failed" transfer failed, in words the window shows; empty for every other status.
  std::optional<std::string> error;
  bool operator==(const PendingFileTransfer&) const = default;
};

// The offered files in the order of the viewer's offers.
struct PendingFiles {
  std::mutex mutex;
  std::vector<PendingFileTransfer> list;
};

class IncomingFile;  // session/files: the temporary file and digest of an accepted transfer

// The host's record of one offered file.
struct IncomingFileTransfer {
  std::string file_name;  // cleaned
  std::string expected_sha256;
  std::uint64_t file_size_bytes = 0;
  bool accepted = false;
  // Where the chunks go; dropping the last reference removes the temporary file.
  std::shared_ptr<IncomingFile> file;
};

// The offered files by transferId.
struct IncomingTransfers {
  std::mutex mutex;
  std::map<std::string, IncomingFileTransfer> map;
};

// Remote candidates that arrived before the peer connection had a remote description.
// A browser gathers a few dozen at most; past the bound the backend's further ones are
// dropped, so a backend that never sends the answer cannot grow the list without end.
struct EarlyCandidates {
  static constexpr std::size_t max_count = 256;
  AsyncMutex mutex;
  std::vector<rtc::IceCandidateInit> list;
};

class HostSession {
 public:
  // A record with fresh cells and empty lists; the session host fills in its channels.
  explicit HostSession(std::string id, std::shared_ptr<rtc::PeerConnection> peer = nullptr,
                       bool clipboard_approved = false)
      : session_id(std::move(id)),
        peer_connection(std::move(peer)),
        clipboard_sync(std::make_shared<std::atomic<bool>>(clipboard_approved)),
        clipboard_allowed(std::make_shared<std::atomic<bool>>(clipboard_approved)) {}

  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  const std::string session_id;
  const std::shared_ptr<rtc::PeerConnection> peer_connection;
  stream::Cell<bool> stop = stream::make_cell(false);
  stream::Cell<bool> peer_alive = stream::make_cell(true);
  std::shared_ptr<stream::InjectorCell> input_injector = std::make_shared<stream::InjectorCell>();
  // Starts with the local user's clipboard approval; the toggles switch it.
  const std::shared_ptr<std::atomic<bool>> clipboard_sync;
  // The local user's clipboard permission (the consent answer, then the user's own
  // toggles); a technician's toggle cannot switch sync on past it.
  const std::shared_ptr<std::atomic<bool>> clipboard_allowed;
  std::shared_ptr<peer::LockedChannel> clipboard_channel = std::make_shared<peer::LockedChannel>();
  std::shared_ptr<peer::LockedChannel> file_channel = std::make_shared<peer::LockedChannel>();
  std::shared_ptr<IncomingTransfers> incoming_transfers = std::make_shared<IncomingTransfers>();
  std::shared_ptr<PendingFiles> pending_files = std::make_shared<PendingFiles>();
  // Kept by the capture loop: frames per second and kbit/s of the video sent.
  stream::Cell<std::uint32_t> sent_fps = stream::make_cell<std::uint32_t>(0);
  stream::Cell<std::uint32_t> sent_kbps = stream::make_cell<std::uint32_t>(0);
  // Set while the hosted machine shows the secure desktop of an elevation prompt.
  stream::Cell<bool> secure_desktop = stream::make_cell(false);
  const std::shared_ptr<EarlyCandidates> pending_remote_candidates =
      std::make_shared<EarlyCandidates>();
  // kav-control with its ordered sealed sender (send_call_signal); empty in a bare record.
  std::optional<peer::SessionChannel> control_channel;
  std::shared_ptr<stream::CallSignalQueue> call_signal_queue =
      std::make_shared<stream::CallSignalQueue>();

  // Drops every handler the set-up installed on the session's channels, track and
  // connection (the session host's close runs it). Holds them only weakly.
  std::function<void()> release_handlers;
};

}  // namespace kav::session
