#pragma once

// Where files that the technician sends end up, and how they get there: the offered name
// is cut down to one plain file name, and the verified bytes reach the disk whole or not
// at all.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "core/error.h"
#include "platform/system/spool_file.h"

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
// control becomes "_". A name that starts like a work file (receiving_file_prefix, in any
// case) gets a "_" in front, or it could be saved over a transfer in flight or swept away at
// the next start. With `windows_names`, trailing dots and blanks are dropped, as Windows
// would drop them, and a reserved device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM and
// LPT with 1-9 or a superscript 1-3; with or without an extension, blanks before it) gets a
// "_" in front, or the "file" would go to the device. Last, a name longer than the file
// system takes (max_file_name_units: bytes of UTF-8, or UTF-16 units with `windows_names`)
// is cut at a character boundary before its extension (the part from its last dot, when
// that has at most max_kept_extension_units), which stays whole.
inline constexpr std::size_t max_file_name_units = 255;
inline constexpr std::size_t max_kept_extension_units = 32;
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

// The hidden work files of transfers in flight: ".kav-receiving-" and 16 lower-case hex digits.
inline constexpr std::string_view receiving_file_prefix = ".kav-receiving-";
bool is_receiving_file_name(std::string_view name);

// At start-up: removes the work files an earlier run left in the received-files folder
// (regular files of that name only, never through a link, never a running agent's), with
// an info line when there were any.
void remove_leftover_receiving_files();

// A file on its way into the received-files folder: the bytes go to a hidden work file
// beside the target (platform/system/spool_file.h: exclusive, owner-only, handled through
// its handle), which is renamed over the target once complete, so a failed write leaves no
// part of a file and a file of that name is replaced only by a complete one. The work
// file is removed on every path that does not end in `commit`, the agent's exit included.
class PartFile {
 public:
  // Creates the folder (with its parents) and the work file for the cleaned name.
  static Result<PartFile> create(std::string_view cleaned_name,
                                 platform::SpoolFiles& registry = platform::process_spool_files());

  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Fills `out` from `offset` on; answers how many bytes there were.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out);
  // Cuts the work file back to its first `size` bytes.
  Result<void> resize(std::uint64_t size);
  // Renames the work file over the target; answers the target's full path and logs it at
  // info level.
  Result<std::filesystem::path> commit();

 private:
  PartFile(std::filesystem::path target, platform::SpoolFile spool)
      : target_(std::move(target)), spool_(std::move(spool)) {}
  Error write_error(const Error& cause) const;

  std::filesystem::path target_;
  platform::SpoolFile spool_;
};

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The digest check: equal length, letters compared without their ASCII case.
bool digests_match(std::string_view computed, std::string_view expected);

}  // namespace kav::session
