#include "session/files/file_transfer.h"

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

void FileChannelHandler::on_offer(const FileOffer& offer) {
  if (!args_.file_transfer_approved) {
    send(FileReject{offer.transfer_id, "File transfer disabled for this session"});
    return;
  }
  const std::uint64_t limit = args_.limits.max_file_size_bytes;
  // A chunk holds at least one byte of a file within the limit, so more slots than bytes
  // cannot belong to one.
  if (offer.file_size_bytes > limit || offer.total_chunks > limit) {
    send(FileReject{offer.transfer_id, std::string(file_too_large)});
    return;
  }
  std::string name = clean_received_file_name(offer.file_name);
  {
    std::lock_guard lock(args_.incoming_transfers->mutex);
    IncomingFileTransfer record;
    record.file_name = name;
    record.expected_sha256 = offer.sha256;
    record.slot_count = std::max<std::uint64_t>(offer.total_chunks, 1);
    record.file_size_bytes = offer.file_size_bytes;
    args_.incoming_transfers->map.insert_or_assign(offer.transfer_id, std::move(record));
  }
  std::lock_guard lock(args_.pending_files->mutex);
  args_.pending_files->list.push_back(PendingFileTransfer{
      offer.transfer_id, std::move(name), offer.file_size_bytes, 0, "pending_approval"});
}

void FileChannelHandler::on_chunk(const FileChunk& chunk) {
  auto bytes = base64::decode(chunk.data_base64);
  if (!bytes) return;
  std::uint64_t stored = 0;
  {
    std::lock_guard lock(args_.incoming_transfers->mutex);
    auto& map = args_.incoming_transfers->map;
    auto it = map.find(chunk.transfer_id);
    if (it == map.end()) return;
    IncomingFileTransfer& record = it->second;
    if (!record.accepted || chunk.chunk_index >= record.slot_count) return;
    auto [slot, fresh] = record.chunks.try_emplace(chunk.chunk_index);
    if (!fresh) record.stored_bytes -= slot->second.size();
    record.stored_bytes += bytes->size();
    slot->second = std::move(*bytes);
    stored = record.stored_bytes;
    if (stored > args_.limits.max_file_size_bytes) map.erase(it);
  }
  if (stored > args_.limits.max_file_size_bytes) {
    set_file_transfer_status(*args_.pending_files, chunk.transfer_id, file_transfer_failed,
                             std::string(file_too_large));
    send(FileError{chunk.transfer_id, std::string(file_too_large)});
    return;
  }
  std::lock_guard lock(args_.pending_files->mutex);
  for (PendingFileTransfer& entry : args_.pending_files->list) {
    if (entry.transfer_id == chunk.transfer_id) {
      entry.received_bytes = stored;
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
  if (!record->accepted) return;

  std::vector<std::uint8_t> content;
  content.reserve(record->stored_bytes);
  for (auto& [index, bytes] : record->chunks) {
    content.insert(content.end(), bytes.begin(), bytes.end());
    std::vector<std::uint8_t>().swap(bytes);
  }
  // The offer's digest decides; the one in FileComplete is not looked at.
  if (!digests_match(sha256_hex(content), record->expected_sha256)) {
    logger()->warn("SHA-256 mismatch for file {}", record->file_name);
    set_file_transfer_status(*args_.pending_files, complete.transfer_id, file_transfer_failed,
                             std::string(integrity_check_failed));
    send(FileError{complete.transfer_id, std::string(integrity_check_failed)});
    return;
  }
  auto saved = save_received_file(record->file_name, content);
  if (!saved) {
    const std::string why = saved.error().long_form();
    logger()->error("Failed saving received file: {}", why);
    // The viewer is not told; the local user sees why the file is not there.
    set_file_transfer_status(*args_.pending_files, complete.transfer_id, file_transfer_failed, why);
    return;
  }
  std::lock_guard lock(args_.pending_files->mutex);
  for (PendingFileTransfer& entry : args_.pending_files->list) {
    if (entry.transfer_id == complete.transfer_id) {
      entry.received_bytes = record->file_size_bytes;
      entry.status = "completed";
      break;
    }
  }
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
  auto handler = std::make_shared<FileChannelHandler>(std::move(args));
  auto work = [handler](const std::string& data) {
    if (auto text = peer::open_session_message(file_channel_label, data)) handler->handle(*text);
  };
  if (!pool) {
    channel.set_on_message([work](rtc::DataChannelMessage message) { work(message.data); });
    return;
  }
  auto jobs = std::make_shared<SerialJobs>(*pool);
  channel.set_on_message([work, jobs](rtc::DataChannelMessage message) {
    jobs->post([work, data = std::move(message.data)] { work(data); });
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
    {
      std::lock_guard lock(live->incoming_transfers->mutex);
      auto it = live->incoming_transfers->map.find(transfer_id);
      if (it != live->incoming_transfers->map.end()) it->second.accepted = true;
    }
    set_file_transfer_status(*live->pending_files, transfer_id, "transferring");
    answer = FileAccept{transfer_id};
  } else {
    {
      std::lock_guard lock(live->incoming_transfers->mutex);
      live->incoming_transfers->map.erase(transfer_id);
    }
    set_file_transfer_status(*live->pending_files, transfer_id, "rejected");
    answer = FileReject{transfer_id, "Customer declined file"};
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
