#pragma once

// File transfer of a hosted session: the kav-file message handler that the
// host session set-up installs at its step 22, and the rows of its UI command. SEAM:
// "Clipboard and file transfer" replaces this file and its .cpp wholesale; the argument
// struct and the two functions are the contract. The records (IncomingFileTransfer,
// PendingFileTransfer and their guarded lists) live in host_session.h.
//
// Until then the handler opens each message and drops it.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "app/dispatch.h"
#include "core/blocking_pool.h"
#include "rtc/peer_connection.h"
#include "session/host_session.h"
#include "session/session_channel.h"

namespace kav::session {

inline constexpr std::string_view file_channel_label = "kav-file";

struct FileChannelArgs {
  // kav-file with its ordered sealed sender (FileReject, FileError go out through it).
  SessionChannel file_channel;
  std::shared_ptr<IncomingTransfers> incoming_transfers;
  std::shared_ptr<PendingFiles> pending_files;
  // The local user's fileTransferApproved answer, fixed for the whole session.
  bool file_transfer_approved = false;
  // For long work (hashing, writing a file) off the channel's callback.
  boost::asio::any_io_executor executor;
  BlockingPool* blocking = nullptr;
};

// The kav-file message handler (text and binary messages alike).
void install_file_channel(rtc::DataChannel& channel, FileChannelArgs args);

// respond_to_file_transfer; until it lands, no row.
void add_file_transfer_command_rows(app::CommandTable& table);

}  // namespace kav::session
