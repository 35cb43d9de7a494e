#include "session/files/file_transfer.h"

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "core/async/serial_jobs.h"
#include "core/log.h"
#include "core/text/base64.h"
#include "peer/session_crypto.h"
#include "session/files/received_files.h"

namespace kav::session {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = log::get("kav_voda_agent::webrtc_peer");
  return instance;
}

std::string_view failure_text(IncomingFile::Added added) {
  switch (added) {
    case IncomingFile::Added::too_large:
      return file_too_large;
    case IncomingFile::Added::too_far_ahead:
      return chunks_out_of_order;
    case IncomingFile::Added::too_many_lengths:
      return chunk_lengths;
    default:
      return chunks_sent_again;
  }
}

// The decision's new status for an entry of `status`, or none when the entry keeps it.
std::optional<std::string_view> decided_status(std::string_view status, bool accept) {
  if (status == "pending_approval") return accept ? "transferring" : "rejected";
  if (status == "transferring" && !accept) return "rejected";
  return std::nullopt;
}

}  // namespace

void set_file_transfer_status(PendingFiles& files, std::string_view transfer_id,
                              std::string_view status, std::optional<std::string> error) {
  std::lock_guard lock(files.mutex);
  for (PendingFileTransfer& entry : files.list) {
    if (entry.transfer_id == transfer_id) {
      entry.status = std::string(status);
      entry.error = std::move(error);
      return;
    }
  }
}

void FileChannelHandler::handle(std::string_view plaintext) {
  auto message = read_file_message(plaintext);
  if (!message) return;
  // FileAccept, FileReject and FileError are ours to send; from the viewer they mean nothing.
  std::visit(
      [this](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, FileOffer>) {
          on_offer(m);
        } else if constexpr (std::is_same_v<T, FileChunk>) {
          on_chunk(m);
        } else if constexpr (std::is_same_v<T, FileComplete>) {
          on_complete(m);
        } else if constexpr (std::is_same_v<T, FileCancel>) {
          on_cancel(m);
        }
      },
      *message);
}

void FileChannelHandler::send(const FileTransferMessage& message) {
  // A send that fails (channel not open or closed) is ignored, as every send here.
  if (args_.file_channel.sender) (void)args_.file_channel.sender->send(write_file_message(message));
}

std::optional<std::string_view> FileChannelHandler::refusal(const FileOffer& offer) {
  const FileTransferLimits& limits = args_.limits;
  if (offer.transfer_id.size() > limits.max_transfer_id_bytes) return transfer_id_too_long;
  if (offer.file_name.size() > limits.max_file_name_bytes) return file_name_too_long;
  const std::uint64_t max_size = limits.file.max_file_size_bytes;
  // A sender's chunks hold a byte each, so more chunks than the limit has bytes cannot
  // belong to a file within it. (An empty chunk still uses up its index.)
  if (offer.file_size_bytes > max_size || offer.total_chunks > max_size) return file_too_large;
  {
    // Entries are never removed: the list knows every id offered in this session. A
    // second offer under one of them would change the file the user is deciding on.
    std::lock_guard lock(args_.pending_files->mutex);
    for (const PendingFileTransfer& entry : args_.pending_files->list) {
      if (entry.transfer_id == offer.transfer_id) return transfer_id_in_use;
    }
    if (args_.pending_files->list.size() >= limits.max_offers_per_session) {
      return too_many_session_offers;
    }
  }
  std::lock_guard lock(args_.incoming_transfers->mutex);
  std::size_t unanswered = 0;
  for (const auto& [id, record] : args_.incoming_transfers->map) {
    if (!record.accepted) ++unanswered;
  }
  if (unanswered >= limits.max_unanswered_offers) return too_many_offers;
  return std::nullopt;
}

void FileChannelHandler::on_offer(const FileOffer& offer) {
  if (!args_.file_transfer_approved) {
    send(FileReject{offer.transfer_id, "File transfer disabled for this session"});
    return;
  }
  if (auto reason = refusal(offer)) {
    send(FileReject{offer.transfer_id, std::string(*reason)});
    return;
  }
  std::string name = clean_received_file_name(offer.file_name);
  {
    std::lock_guard lock(args_.incoming_transfers->mutex);
    IncomingFileTransfer record;
    record.file_name = name;
    record.expected_sha256 = offer.sha256;
    record.file_size_bytes = offer.file_size_bytes;
    record.file = std::make_shared<IncomingFile>(
        name, std::max<std::uint64_t>(offer.total_chunks, 1), budget_);
    args_.incoming_transfers->map.emplace(offer.transfer_id, std::move(record));
  }
  std::lock_guard lock(args_.pending_files->mutex);
  args_.pending_files->list.push_back(PendingFileTransfer{
      offer.transfer_id, std::move(name), offer.file_size_bytes, 0, "pending_approval"});
}

bool FileChannelHandler::fail_transfer(const std::string& transfer_id,
                                       const std::shared_ptr<IncomingFile>& file,
                                       std::string reason) {
  {
    std::lock_guard lock(args_.incoming_transfers->mutex);
    auto& map = args_.incoming_transfers->map;
    auto it = map.find(transfer_id);
    if (it == map.end() || it->second.file != file) return false;
    map.erase(it);
  }
  set_file_transfer_status(*args_.pending_files, transfer_id, file_transfer_failed,
                           std::move(reason));
  return true;
}

void FileChannelHandler::on_chunk(const FileChunk& chunk) {
  auto bytes = base64::decode(chunk.data_base64);
  if (!bytes) return;
  std::shared_ptr<IncomingFile> file;
  {
    std::lock_guard lock(args_.incoming_transfers->mutex);
    auto& map = args_.incoming_transfers->map;
    auto it = map.find(chunk.transfer_id);
    if (it == map.end() || !it->second.accepted) return;
    file = it->second.file;
  }
  // Written and hashed without a lock: only this handler touches the file.
  auto added = file->add(chunk.chunk_index, std::move(*bytes));
  if (!added) {
    const std::string why = added.error().long_form();
    logger()->error("Failed saving received file: {}", why);
    fail_transfer(chunk.transfer_id, file, why);
    return;
  }
  switch (*added) {
    case IncomingFile::Added::dropped:
      return;
    case IncomingFile::Added::too_large:
    case IncomingFile::Added::too_far_ahead:
    case IncomingFile::Added::too_many_lengths:
    case IncomingFile::Added::too_much_moved: {
      const std::string_view why = failure_text(*added);
      if (fail_transfer(chunk.transfer_id, file, std::string(why))) {
        send(FileError{chunk.transfer_id, std::string(why)});
      }
      return;
    }
    case IncomingFile::Added::stored:
      break;
  }
  const std::uint64_t received = file->received_bytes();
  std::lock_guard lock(args_.pending_files->mutex);
  for (PendingFileTransfer& entry : args_.pending_files->list) {
    if (entry.transfer_id == chunk.transfer_id) {
      entry.received_bytes = received;
      break;
    }
  }
}

void FileChannelHandler::on_complete(const FileComplete& complete) {
  std::optional<IncomingFileTransfer> record;
  {
    std::lock_guard lock(args_.incoming_transfers->mutex);
    auto node = args_.incoming_transfers->map.extract(complete.transfer_id);
    if (node.empty()) return;
    record = std::move(node.mapped());
  }
  if (!record->accepted) {
    // Its entry would offer Accept for a file that is gone.
    set_file_transfer_status(*args_.pending_files, complete.transfer_id, file_transfer_failed,
                             std::string(sent_before_accepted));
    return;
  }

  auto failed_saving = [&](const Error& error) {
    const std::string why = error.long_form();
    logger()->error("Failed saving received file: {}", why);
    // The viewer is not told; the local user sees why the file is not there.
    set_file_transfer_status(*args_.pending_files, complete.transfer_id, file_transfer_failed, why);
  };
  // Chunks still held behind a missing one go in without it; the digest decides.
  auto digest = record->file->finish();
  if (!digest) return failed_saving(digest.error());
  // The offer's digest decides; the one in FileComplete is not looked at.
  if (!digests_match(*digest, record->expected_sha256)) {
    logger()->warn("SHA-256 mismatch for file {}", record->file_name);
    set_file_transfer_status(*args_.pending_files, complete.transfer_id, file_transfer_failed,
                             std::string(integrity_check_failed));
    send(FileError{complete.transfer_id, std::string(integrity_check_failed)});
    return;
  }
  auto saved = record->file->commit();
  if (!saved) return failed_saving(saved.error());
  std::lock_guard lock(args_.pending_files->mutex);
  for (PendingFileTransfer& entry : args_.pending_files->list) {
    if (entry.transfer_id == complete.transfer_id) {
      entry.received_bytes = record->file_size_bytes;
      entry.status = "completed";
      break;
    }
  }
}

void FileChannelHandler::end_transfers_in_flight(std::string_view reason) {
  std::vector<std::pair<std::string, std::string>> ended;  // id, cleaned name
  {
    std::lock_guard lock(args_.incoming_transfers->mutex);
    auto& map = args_.incoming_transfers->map;
    for (auto it = map.begin(); it != map.end();) {
      if (!it->second.accepted) {
        ++it;
        continue;
      }
      ended.emplace_back(it->first, it->second.file_name);
      it = map.erase(it);
    }
  }
  for (const auto& [id, name] : ended) {
    logger()->warn("File transfer of {} ended: {}", name, reason);
    set_file_transfer_status(*args_.pending_files, id, file_transfer_failed, std::string(reason));
    send(FileError{id, std::string(reason)});
  }
}

void end_file_transfers(IncomingTransfers& transfers) {
  std::map<std::string, IncomingFileTransfer> ended;
  {
    std::lock_guard lock(transfers.mutex);
    ended.swap(transfers.map);
  }
  // The records, and with them the work files, go here, outside the lock.
}

void FileChannelHandler::on_cancel(const FileCancel& cancel) {
  {
    std::lock_guard lock(args_.incoming_transfers->mutex);
    args_.incoming_transfers->map.erase(cancel.transfer_id);
  }
  set_file_transfer_status(*args_.pending_files, cancel.transfer_id, "cancelled");
}

void install_file_channel(rtc::DataChannel& channel, FileChannelArgs args) {
  BlockingPool* pool = args.blocking;
  const FileTransferLimits handler_limits = args.limits;
  auto handler = std::make_shared<FileChannelHandler>(std::move(args));
  if (!pool) {
    channel.set_on_message([handler](rtc::DataChannelMessage message) {
      if (auto text = peer::open_session_message(file_channel_label, message.data)) {
        handler->handle(*text);
      }
    });
    return;
  }
  // Two queues in a row: opening a chunk (HMAC, AES, base64) runs beside the handling of
  // the one before it (decode, write, digest), which about halves the time a chunk holds
  // the receive path. Both are first-in-first-out, so chunks are opened and handled in the
  // order they arrived. What waits in them is counted from the receive until the handling
  // is done.
  struct Waiting {
    std::atomic<std::size_t> bytes{0};
    // Set by the first message dropped for the bound, until the handler has ended the
    // transfers it may have belonged to.
    std::atomic<bool> dropping{false};
  };
  auto opening = std::make_shared<SerialJobs>(*pool);
  auto handling = std::make_shared<SerialJobs>(*pool);
  auto waiting = std::make_shared<Waiting>();
  const std::size_t limit = handler_limits.max_waiting_bytes;
  channel.set_on_message(
      [handler, opening, handling, waiting, limit](rtc::DataChannelMessage message) {
        const std::size_t size = message.data.size();
        if (waiting->bytes.fetch_add(size) + size > limit) {
          waiting->bytes.fetch_sub(size);
          // Which transfer the message belonged to is sealed inside it: every transfer in
          // flight ends, in order behind what waits (a handful of bytes, once per overflow).
          if (!waiting->dropping.exchange(true)) {
            opening->post([handler, handling, waiting] {
              handling->post([handler, waiting] {
                waiting->dropping.store(false);
                handler->end_transfers_in_flight(chunks_too_fast);
              });
            });
          }
          return;
        }
        opening->post([handler, handling, waiting, size, data = std::move(message.data)] {
          auto text = peer::open_session_message(file_channel_label, data);
          if (!text) {
            waiting->bytes.fetch_sub(size);
            return;
          }
          handling->post([handler, waiting, size, text = std::move(*text)] {
            handler->handle(text);
            waiting->bytes.fetch_sub(size);
          });
        });
      });
}

boost::asio::awaitable<void> respond_to_file_transfer(app::SharedAgentRuntime& runtime,
                                                      std::string transfer_id, bool accept) {
  std::shared_ptr<HostSession> live;
  {
    auto state = co_await runtime.lock();
    live = state->live_session;
  }
  if (!live) co_return;

  FileTransferMessage answer;
  if (accept) {
    std::lock_guard lock(live->incoming_transfers->mutex);
    auto it = live->incoming_transfers->map.find(transfer_id);
    if (it != live->incoming_transfers->map.end()) it->second.accepted = true;
    answer = FileAccept{transfer_id};
  } else {
    std::shared_ptr<IncomingFile> dropped;  // its work file goes outside the lock
    std::lock_guard lock(live->incoming_transfers->mutex);
    auto node = live->incoming_transfers->map.extract(transfer_id);
    if (!node.empty()) dropped = std::move(node.mapped().file);
    answer = FileReject{transfer_id, "Customer declined file"};
  }
  {
    std::lock_guard lock(live->pending_files->mutex);
    for (PendingFileTransfer& entry : live->pending_files->list) {
      if (entry.transfer_id != transfer_id) continue;
      if (auto status = decided_status(entry.status, accept)) entry.status = std::string(*status);
      break;
    }
  }
  auto guard = co_await live->file_channel->mutex.lock();
  if (const auto& channel = live->file_channel->value; channel && channel->sender) {
    (void)channel->sender->send(write_file_message(answer));
  }
}

void add_file_transfer_command_rows(app::CommandTable& table) {
  table.add({"respond_to_file_transfer", app::RunsOn::task, nullptr,
             [](const app::CommandCall& call) -> boost::asio::awaitable<app::Outcome> {
               auto state = call.state<app::SharedAgentRuntime>("state");
               if (!state) co_return app::failure(state);
               auto transfer_id = call.text("transferId");
               if (!transfer_id) co_return app::failure(transfer_id);
               auto accept = call.flag("accept");
               if (!accept) co_return app::failure(accept);
               co_await respond_to_file_transfer(**state, std::move(*transfer_id), *accept);
               co_return app::Outcome::null();
             }});
}

}  // namespace kav::session
