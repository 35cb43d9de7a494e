#pragma once

// Where files that the technician sends end up, and how they get there: the offered name
// is cut down to one plain file name, and the verified bytes reach the disk whole or not
// at all.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "core/error.h"

namespace kav::session {

#ifdef _WIN32
inline constexpr bool windows_file_names = true;
#else
inline constexpr bool windows_file_names = false;
#endif

// The last component of the offered name read as a Windows path (either separator; a drive
// or UNC prefix is not a component; "." components are skipped), "received_file.bin" when
// there is none or it is "..". Then each of / \ * : ? " < > |, each C0 control (NUL would cut
// the name short at the OS, a line feed would forge a log line) and each bidirectional
// control becomes "_". With `windows_names`, trailing dots and blanks are dropped, as Windows
// would drop them, and a reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM and
// LPT with 1-9 or a superscript 1-3; with or without an extension, blanks before it) gets a
// "_" in front, or the "file" would go to the device.
std::string clean_received_file_name(std::string_view offered,
                                     bool windows_names = windows_file_names);

// %USERPROFILE%\Downloads\KavConnect, else $HOME/Downloads/KavConnect, else
// ./KavConnectDownloads.
std::filesystem::path received_files_folder();

// SHA-256 over bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  // 64 lower-case hexadecimal digits; the digest is spent afterwards.
  std::string finish_hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* context) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// A file on its way into the received-files folder: the bytes go to a hidden temporary
// file beside the target, which is renamed over the target once complete, so a failed
// write leaves no part of a file and a file of that name is replaced only by a complete
// one. The temporary is removed on every path that does not end in `commit`.
class PartFile {
 public:
  // Creates the folder (with its parents) and the temporary for the cleaned name.
  static Result<PartFile> create(std::string_view cleaned_name);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile();

  Result<void> write(std::span<const std::uint8_t> bytes);
  // Writes over bytes written already, from `offset` on (within what was written).
  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Cuts the temporary back to its first `size` bytes (no more than were written) and
  // feeds them to `digest`, for a sender that sends part of the file again.
  Result<void> rewind(std::uint64_t size, Sha256& digest);
  // Closes the temporary and renames it over the target; answers the target's full path
  // and logs it at info level.
  Result<std::filesystem::path> commit();

 private:
  PartFile(std::filesystem::path target, std::filesystem::path part, std::fstream out);
  Error write_error(int code) const;

  std::filesystem::path target_;
  std::filesystem::path part_;  // empty once committed or moved from
  std::fstream out_;
};

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The digest check: equal length, letters compared without their ASCII case.
bool digests_match(std::string_view computed, std::string_view expected);

}  // namespace kav::session
