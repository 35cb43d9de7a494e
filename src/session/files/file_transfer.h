#pragma once

// File transfer of a hosted session: the technician offers files on kav-file, the local
// user accepts or declines each one (respond_to_file_transfer), accepted files are
// written chunk by chunk to a work file in the received-files folder, checked against
// the offered SHA-256 and renamed into place. The UI follows each transfer through the pending-file
// list.
//
// The channel's messages are handled one at a time in arrival order on serial queues of
// the blocking pool: hashing and writing a large file must not hold the connection's
// other channels. What waits in those queues is bounded for the session; a sender that
// outruns the disk past the bound ends its transfers (see FileTransferLimits). Every send
// goes through the channel's sealed sender.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/agent_state.h"
#include "app/dispatch.h"
#include "core/async/blocking_pool.h"
#include "peer/session_channel.h"
#include "rtc/peer_connection.h"
#include "session/files/file_messages.h"
#include "session/files/incoming_file.h"
#include "session/host_session.h"

namespace kav::session {

inline constexpr std::string_view file_channel_label = "kav-file";

inline constexpr std::string_view file_too_large = "File too large for this session";
inline constexpr std::string_view integrity_check_failed = "SHA-256 integrity check failed";
inline constexpr std::string_view transfer_id_in_use = "Transfer id already used in this session";
inline constexpr std::string_view transfer_id_too_long = "Transfer id too long";
inline constexpr std::string_view file_name_too_long = "File name too long";
inline constexpr std::string_view too_many_offers =
    "Too many file offers waiting for the customer's answer";
inline constexpr std::string_view too_many_session_offers = "Too many file offers in this session";
inline constexpr std::string_view chunks_out_of_order = "File chunks arrived too far out of order";
inline constexpr std::string_view chunks_sent_again = "File chunks sent again too often";
inline constexpr std::string_view chunk_lengths = "File chunks of too many different lengths";
inline constexpr std::string_view chunks_too_fast =
    "File chunks arrived faster than they could be saved";
inline constexpr std::string_view sent_before_accepted = "File sent before it was accepted";

// The status of a transfer that was dropped after the user accepted it (integrity check,
// save, size limit): without it the entry would read "transferring" for ever.
inline constexpr std::string_view file_transfer_failed = "failed";

// What one viewer can make the agent hold: every bound is checked before anything is kept.
struct FileTransferLimits {
  // An offer of a larger file is refused, and a transfer whose chunks pass it is dropped;
  // also what the session's transfers together may hold ahead of a missing chunk, the
  // runs of chunk lengths they keep and the bytes they move for resent chunks.
  IncomingFileLimits file;
  // Messages received and not yet handled (opened, written, hashed), counted at their size
  // on the wire, for the whole session. Nothing else slows the receive: the channels of a
  // connection share one SCTP association in the WebRTC stack, whose receive cannot be held
  // for one channel without holding input and control too. A message that would pass the
  // bound is dropped, and the transfers in flight end with chunks_too_fast. 8 MiB is about
  // 290 sealed 16 KiB chunks, a quarter of a second of the fastest link measured here
  // (35 MB/s): room for the handler's pauses, while an agent that keeps up with its link
  // holds a few chunks at most. With the held chunks above, what waits between the channel
  // and the disk stays within 9 MiB.
  std::size_t max_waiting_bytes = std::size_t{8} << 20;
  // Offers are kept until the local user answers them, and reported on every status poll.
  std::size_t max_unanswered_offers = 16;
  // Every offer keeps its entry in the list for the session (cancelled and finished ones
  // too), so the list itself needs a bound.
  std::size_t max_offers_per_session = 1024;
  std::size_t max_file_name_bytes = 1024;
  std::size_t max_transfer_id_bytes = 256;
};

struct FileChannelArgs {
  // kav-file with its ordered sealed sender (FileReject, FileError go out through it).
  peer::SessionChannel file_channel;
  std::shared_ptr<IncomingTransfers> incoming_transfers;
  std::shared_ptr<PendingFiles> pending_files;
  // The local user's fileTransferApproved answer, fixed for the whole session.
  bool file_transfer_approved = false;
  // For long work (hashing, writing a file) off the channel's callback.
  boost::asio::any_io_executor executor;
  BlockingPool* blocking = nullptr;
  FileTransferLimits limits;
};

// The handler's work on one opened message (install_file_channel runs it in order).
class FileChannelHandler {
 public:
  explicit FileChannelHandler(FileChannelArgs args) : args_(std::move(args)) {}
  void handle(std::string_view plaintext);
  // Ends every accepted transfer in flight: each entry fails with `reason`, which the
  // viewer gets in a FileError.
  void end_transfers_in_flight(std::string_view reason);

 private:
  void on_offer(const FileOffer& offer);
  void on_chunk(const FileChunk& chunk);
  void on_complete(const FileComplete& complete);
  void on_cancel(const FileCancel& cancel);
  void send(const FileTransferMessage& message);
  std::optional<std::string_view> refusal(const FileOffer& offer);
  // Drops the record of a transfer that failed, unless the user's decision dropped it
  // first, and then marks its entry failed with the reason; answers whether it did.
  bool fail_transfer(const std::string& transfer_id, const std::shared_ptr<IncomingFile>& file,
                     std::string reason);

  FileChannelArgs args_;
  // Shared by the session's transfers, as the handler is the session's.
  std::shared_ptr<ReceiveBudget> budget_ = std::make_shared<ReceiveBudget>(args_.limits.file);
};

// The kav-file message handler (text and binary messages alike).
void install_file_channel(rtc::DataChannel& channel, FileChannelArgs args);

// The session ends: its transfers in flight end with it, and their work files go (at once,
// or when a chunk being written lets go of its file).
void end_file_transfers(IncomingTransfers& transfers);

// Sets the status of the first pending entry with the id, with the error text of a failed
// transfer (none for any other status); without such an entry nothing changes.
void set_file_transfer_status(PendingFiles& files, std::string_view transfer_id,
                              std::string_view status,
                              std::optional<std::string> error = std::nullopt);

// respond_to_file_transfer: the local user's decision on one offer. Always answers null.
// The answer goes to the viewer whether or not a record exists; the entry changes only
// while the decision still means something: an accept turns "pending_approval" into
// "transferring" (not an offer the technician cancelled or finished meanwhile, whose
// entry says so), a decline turns "pending_approval" or "transferring" into "rejected".
boost::asio::awaitable<void> respond_to_file_transfer(app::SharedAgentRuntime& runtime,
                                                      std::string transfer_id, bool accept);

void add_file_transfer_command_rows(app::CommandTable& table);

}  // namespace kav::session
