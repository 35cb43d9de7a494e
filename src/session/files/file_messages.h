#pragma once

// The messages of the kav-file channel: JSON objects tagged by "type".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace kav::session {

struct FileOffer {
  std::string transfer_id;
  std::string direction;
  std::string file_name;
  std::uint64_t file_size_bytes = 0;
  std::string mime_type;
  std::string sha256;
  std::uint64_t chunk_size = 0;
  std::uint64_t total_chunks = 0;
};
struct FileAccept {
  std::string transfer_id;
};
struct FileReject {
  std::string transfer_id;
  std::optional<std::string> reason;
};
struct FileChunk {
  std::string transfer_id;
  std::uint64_t chunk_index = 0;
  std::string data_base64;
};
struct FileComplete {
  std::string transfer_id;
  std::string sha256;
};
struct FileCancel {
  std::string transfer_id;
  std::optional<std::string> reason;
};
struct FileError {
  std::string transfer_id;
  std::string error;
};

using FileTransferMessage =
    std::variant<FileOffer, FileAccept, FileReject, FileChunk, FileComplete, FileCancel, FileError>;

// Reads one message: "type" and the fields in any order, other keys ignored; a missing
// field, a repeated key, a value of the wrong kind, an unknown "type" or anything but
// white space after the object refuses it.
Result<FileTransferMessage> read_file_message(std::string_view text);

// Compact JSON, "type" first, then the fields in declaration order; an absent reason is
// written as null.
std::string write_file_message(const FileTransferMessage& message);

}  // namespace kav::session
