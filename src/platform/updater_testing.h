/*
 * Gives updater tests a temporary folder that removes itself, whole-file reading and writing, and
 * minisign keys that sign data. A SigningKey holds just two paths, and both signing and reading
 * the public key go back to the files, so the folder must outlive the key.
 */
#pragma once

// For the updater tests: keys and signatures made with the minisign program in a
// temporary folder.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/base64.h"
#include "core/process_runner.h"

namespace kav::platform::testing {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, the
// same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // another program opens it by name.
  std::ofstream(path, std::ios::binary) << bytes;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kav-upd-XXXXXX").string();
    // mkdtemp writes the unique ending over the six X characters in place, so it needs the
    // string's own buffer, and pattern holds the real folder name only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Two copies would share one folder, and the first to be destroyed would delete it under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void run_minisign(std::vector<std::string> args) {
  auto ran = process::run({"minisign", std::move(args)}, std::chrono::seconds(60));
  if (!ran || !ran->status.success()) {
    throw std::runtime_error("minisign failed: " + (ran ? ran->err : ran.error().long_form()));
  }
}

// A key pair without a password.
struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  static SigningKey make(const std::filesystem::path& dir, const std::string& name) {
    SigningKey key{dir / (name + ".pub"), dir / (name + ".key")};
    run_minisign(
        {"-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()});
    return key;
  }

  std::string public_text() const { return read_file(public_file); }
  // The updater setting's form: the base64 text of the public-key file.
  std::string encoded_public() const { return base64::encode(public_text()); }

  // The text of the signature file for `data`; `legacy` signs the data itself instead of
  // its hash.
  std::string sign(const std::string& data, const std::string& trusted_comment,
                   bool legacy = false) const {
    auto dir = secret_file.parent_path();
    auto file = dir / "to-sign";
    // Both the data and its signature have fixed names beside the secret key, so each call
    // replaces the files of the last one; the signature is returned as text and outlives them.
    write_file(file, data);
    std::vector<std::string> args = {"-S",
                                     "-s",
                                     secret_file.string(),
                                     "-m",
                                     file.string(),
                                     "-x",
                                     (dir / "to-sign.minisig").string(),
                                     "-t",
                                     trusted_comment};
    if (legacy) args.push_back("-l");
    run_minisign(args);
    return read_file(dir / "to-sign.minisig");
  }
};

}  // namespace kav::platform::testing
