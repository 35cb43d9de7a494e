#include "session/files/file_messages.h"

#include <fmt/format.h>

#include "core/text/json.h"
#include "session/tagged_message.h"

namespace kav::session {

namespace {

using json::RecordReader;

// Takes the values out of a reader opened with "type" at index 0; the first refusal wins.
struct Fields {
  const RecordReader& reader;
  std::optional<Error> error;

  std::string text(std::size_t i) {
    auto value = reader.required_string(i);
    if (!value) {
      if (!error) error = value.error();
      return {};
    }
    return std::move(*value);
  }
  std::optional<std::string> optional_text(std::size_t i) {
    auto value = reader.optional_string(i);
    if (!value) {
      if (!error) error = value.error();
      return {};
    }
    return std::move(*value);
  }
  std::uint64_t u64(std::size_t i) {
    auto value = reader.required_u64(i);
    if (!value) {
      if (!error) error = value.error();
      return 0;
    }
    return *value;
  }
};

template <class Make>
Result<FileTransferMessage> read_variant(const json::Value& value,
                                         std::initializer_list<std::string_view> fields,
                                         Make make) {
  auto reader = RecordReader::open(value, fields);
  if (!reader) return fail(reader.error());
  Fields take{*reader, std::nullopt};
  FileTransferMessage message = make(take);
  if (take.error) return fail(*take.error);
  return message;
}

}  // namespace

Result<FileTransferMessage> read_file_message(std::string_view text) {
  auto tagged = read_tagged_message(text);
  if (!tagged) return fail(tagged.error());
  const json::Value& v = tagged->value;
  const std::string& type = tagged->type;
  if (type == "file_offer") {
    return read_variant(v,
                        {"type", "transferId", "direction", "fileName", "fileSizeBytes", "mimeType",
                         "sha256", "chunkSize", "totalChunks"},
                        [](Fields& f) {
                          return FileOffer{f.text(1), f.text(2), f.text(3), f.u64(4),
                                           f.text(5), f.text(6), f.u64(7),  f.u64(8)};
                        });
  }
  if (type == "file_accept") {
    return read_variant(v, {"type", "transferId"}, [](Fields& f) { return FileAccept{f.text(1)}; });
  }
  if (type == "file_reject") {
    return read_variant(v, {"type", "transferId", "reason"}, [](Fields& f) {
      return FileReject{f.text(1), f.optional_text(2)};
    });
  }
  if (type == "file_chunk") {
    return read_variant(v, {"type", "transferId", "chunkIndex", "dataBase64"}, [](Fields& f) {
      return FileChunk{f.text(1), f.u64(2), f.text(3)};
    });
  }
  if (type == "file_complete") {
    return read_variant(v, {"type", "transferId", "sha256"}, [](Fields& f) {
      return FileComplete{f.text(1), f.text(2)};
    });
  }
  if (type == "file_cancel") {
    return read_variant(v, {"type", "transferId", "reason"}, [](Fields& f) {
      return FileCancel{f.text(1), f.optional_text(2)};
    });
  }
  if (type == "file_error") {
    return read_variant(v, {"type", "transferId", "error"}, [](Fields& f) {
      return FileError{f.text(1), f.text(2)};
    });
  }
  return fail(fmt::format("unknown message type \"{}\"", type));
}

std::string write_file_message(const FileTransferMessage& message) {
  json::Writer out;
  out.begin_object();
  auto optional_text = [&](const std::optional<std::string>& text) {
    if (text) {
      out.string(*text);
    } else {
      out.null();
    }
  };
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, FileOffer>) {
          out.key("type").string("file_offer");
          out.key("transferId").string(m.transfer_id);
          out.key("direction").string(m.direction);
          out.key("fileName").string(m.file_name);
          out.key("fileSizeBytes").u64(m.file_size_bytes);
          out.key("mimeType").string(m.mime_type);
          out.key("sha256").string(m.sha256);
          out.key("chunkSize").u64(m.chunk_size);
          out.key("totalChunks").u64(m.total_chunks);
        } else if constexpr (std::is_same_v<T, FileAccept>) {
          out.key("type").string("file_accept");
          out.key("transferId").string(m.transfer_id);
        } else if constexpr (std::is_same_v<T, FileReject>) {
          out.key("type").string("file_reject");
          out.key("transferId").string(m.transfer_id);
          out.key("reason");
          optional_text(m.reason);
        } else if constexpr (std::is_same_v<T, FileChunk>) {
          out.key("type").string("file_chunk");
          out.key("transferId").string(m.transfer_id);
          out.key("chunkIndex").u64(m.chunk_index);
          out.key("dataBase64").string(m.data_base64);
        } else if constexpr (std::is_same_v<T, FileComplete>) {
          out.key("type").string("file_complete");
          out.key("transferId").string(m.transfer_id);
          out.key("sha256").string(m.sha256);
        } else if constexpr (std::is_same_v<T, FileCancel>) {
          out.key("type").string("file_cancel");
          out.key("transferId").string(m.transfer_id);
          out.key("reason");
          optional_text(m.reason);
        } else {
          out.key("type").string("file_error");
          out.key("transferId").string(m.transfer_id);
          out.key("error").string(m.error);
        }
      },
      message);
  out.end_object();
  return out.take();
}

}  // namespace kav::session
