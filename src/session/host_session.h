#pragma once

// The shared record of one running host session, as far as the backend link and the UI
// commands use it: the peer connection, the remote candidates that came before the remote
// description, and the live cells and lists that the agent status reads. Dropping the
// record does not end the session; only the session host's close does.
//
// Lock order: the AgentRuntime lock before any lock in here; the file list's lock is never
// held across a wait, and the early-candidate lock is never taken while AgentRuntime is
// held.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async_mutex.h"
#include "rtc/peer_connection.h"

namespace kav::session {

// One file that the viewer offered in the running session.
struct PendingFileTransfer {
  std::string transfer_id;
  std::string file_name;
  std::uint64_t file_size_bytes = 0;
  std::uint64_t received_bytes = 0;
  // "pending_approval", "transferring", "rejected", "completed" or "cancelled".
  std::string status;
  bool operator==(const PendingFileTransfer&) const = default;
};

// The offered files in the order of the viewer's offers.
struct PendingFiles {
  std::mutex mutex;
  std::vector<PendingFileTransfer> list;
};

// Remote candidates that arrived before the peer connection had a remote description.
struct EarlyCandidates {
  AsyncMutex mutex;
  std::vector<rtc::IceCandidateInit> list;
};

class HostSession {
 public:
  explicit HostSession(std::string id, std::shared_ptr<rtc::PeerConnection> peer = nullptr,
                       bool clipboard_approved = false)
      : session_id(std::move(id)),
        peer_connection(std::move(peer)),
        clipboard_sync(std::make_shared<std::atomic<bool>>(clipboard_approved)) {}

  const std::string session_id;
  const std::shared_ptr<rtc::PeerConnection> peer_connection;
  // Starts with the local user's clipboard approval; the toggles switch it.
  const std::shared_ptr<std::atomic<bool>> clipboard_sync;
  const std::shared_ptr<PendingFiles> pending_files = std::make_shared<PendingFiles>();
  // Kept by the capture loop: frames per second and kbit/s of the video sent.
  const std::shared_ptr<std::atomic<std::uint32_t>> sent_fps =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  const std::shared_ptr<std::atomic<std::uint32_t>> sent_kbps =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  // Set while the hosted machine shows the secure desktop of an elevation prompt.
  const std::shared_ptr<std::atomic<bool>> secure_desktop =
      std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<EarlyCandidates> pending_remote_candidates =
      std::make_shared<EarlyCandidates>();
};

}  // namespace kav::session
