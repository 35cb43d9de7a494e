#pragma once

// Where files that the technician sends end up, and how they get there: the offered name
// is cut down to one plain file name, and the verified bytes reach the disk whole or not
// at all.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kav::session {

#ifdef _WIN32
inline constexpr bool windows_file_names = true;
#else
inline constexpr bool windows_file_names = false;
#endif

// The last component of the offered name read as a Windows path (either separator; a drive
// or UNC prefix is not a component; "." components are skipped), "received_file.bin" when
// there is none or it is "..". Then each of / \ * : ? " < > | and NUL becomes "_" (a NUL
// would cut the name short at the OS). With `windows_names`, a reserved device name (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension) gets a "_" in front, or the
// "file" would go to the device.
std::string clean_received_file_name(std::string_view offered,
                                     bool windows_names = windows_file_names);

// %USERPROFILE%\Downloads\KavConnect, else $HOME/Downloads/KavConnect, else
// ./KavConnectDownloads.
std::filesystem::path received_files_folder();

// Writes the bytes under the cleaned name in the received-files folder (created with its
// parents) and answers the full path. The bytes go to a temporary file in that folder
// first, which is renamed over the target once complete, so a failed write leaves no part
// of a file and a file of that name is replaced only by a complete one.
Result<std::filesystem::path> save_received_file(std::string_view cleaned_name,
                                                 std::span<const std::uint8_t> bytes);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The digest check: equal length, letters compared without their ASCII case.
bool digests_match(std::string_view computed, std::string_view expected);

}  // namespace kav::session
