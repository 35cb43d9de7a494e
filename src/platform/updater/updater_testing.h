/*
 * Drives two outside programs for tests that need signed files served over HTTPS. SigningKey has
 * minisign make a key pair in a folder and later sign data with it, handing back the text of the
 * files minisign writes. ReleaseServer writes a Node script, starts it with pipes on its standard
 * input and output, and finishes construction only once the script has printed its port. The
 * destructor closes the input pipe, sends SIGTERM and waits for the process. A tool that fails or
 * does not start surfaces as std::runtime_error, so a test stops at that point.
 */
#pragma once

// For the updater tests: keys and signatures made with the minisign program in a
// temporary folder.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/process/process_runner.h"
#include "core/text/base64.h"
#include "support/temp_dir_testing.h"

extern char** environ;

namespace kav::platform::testing {

using kav::testing::read_file;
using kav::testing::TempDir;
using kav::testing::write_file;

inline void run_minisign(std::vector<std::string> args) {
  // Minisign gets 60 seconds. A run without a result throws with the runner's own error, and a run
  // with an unsuccessful status throws with its err text, so a caller that gets past this call can
  // go on to read the output files.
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
    // -W leaves the secret key without a password, so neither this run nor a later signing stops
    // at a prompt. -f lets a pair of the same name be replaced.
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
    // The name is fixed, so each call overwrites the data of the one before, and sign_file does
    // the same with its signature file. Signatures returned earlier stay usable because they are
    // text, but two calls must not run at once for keys that share a folder.
    auto file = secret_file.parent_path() / "to-sign";
    write_file(file, data);
    return sign_file(file, trusted_comment, legacy);
  }
  // The same for a file's contents.
  std::string sign_file(const std::filesystem::path& file, const std::string& trusted_comment,
                        bool legacy = false) const {
    auto signature = secret_file.parent_path() / "signed.minisig";
    std::vector<std::string> args = {"-S",           "-s", secret_file.string(), "-m",
                                     file.string(),  "-x", signature.string(),   "-t",
                                     trusted_comment};
    if (legacy) args.push_back("-l");
    run_minisign(args);
    return read_file(signature);
  }
};

// A static HTTPS server (Node) on a free loopback port, streaming the files of one folder
// with their length; "/chunked/name" sends a file without saying its length; "/no-content"
// answers 204; redirects: "/hop/N/name" through N relative ones to the file, "/abs/name" by
// an absolute https address, "/to-http/name" to http, "/loop" to itself. It ends with the
// guard.
class ReleaseServer {
 public:
  ReleaseServer(const std::filesystem::path& folder, const std::filesystem::path& cert,
                const std::filesystem::path& key) {
    // The script goes beside the served folder, not into it, so it is not among the files that a
    // request can name.
    auto script = folder.parent_path() / "release-server.js";
    // The redirect forms are tested before the file lookup, which keeps only the last part of the
    // path. So /hop/2/a.bin leads to /hop/1/a.bin and then /hop/0/a.bin, where the 0 lets the
    // request fall through to a.bin. Without a content-length, Node sends the body in chunks.
    // Listening on port 0 makes the system choose a free port, which the PORT line reports to the
    // constructor.
    write_file(script, R"js(
const [folder, cert, key] = process.argv.slice(2);
const fs = require('fs');
const path = require('path');
const server = require('https').createServer(
    { cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  if (req.url === '/no-content') { res.writeHead(204); res.end(); return; }
  const redirect = (location) => { res.writeHead(302, { location }); res.end(); };
  const origin = `//localhost:${server.address().port}`;
  const hop = /^\/hop\/(\d+)\/(.+)$/.exec(req.url);
  if (hop && hop[1] !== '0') { redirect(`/hop/${Number(hop[1]) - 1}/${hop[2]}`); return; }
  if (req.url.startsWith('/abs/')) { redirect(`https:${origin}/${req.url.slice(5)}`); return; }
  if (req.url.startsWith('/to-http/')) { redirect(`http:${origin}/${req.url.slice(9)}`); return; }
  if (req.url === '/loop') { redirect('/loop'); return; }
  const chunked = req.url.startsWith('/chunked/');
  const file = path.join(folder, path.basename(decodeURIComponent(req.url)));
  fs.stat(file, (err, stat) => {
    if (err) { res.writeHead(404); res.end('not found'); return; }
    res.writeHead(200, chunked ? {} : { 'content-length': stat.size });
    const stream = fs.createReadStream(file);
    stream.on('error', () => res.destroy());
    res.on('close', () => stream.destroy());
    stream.pipe(res);
  });
});
server.listen(0, '127.0.0.1', () => console.log('PORT ' + server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
)js");
    int out[2];
    int in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the write end of its own standard input: with that open, the script
    // would not see end of input when the parent closes its end.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argv = {"node", script.string(), folder.string(), cert.string(),
                                     key.string()};
    std::vector<char*> args;
    // The pointers refer into the strings of argv, so argv must be complete by now and stay
    // unchanged until the spawn call; the list has to end with a null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawnp returns its error number, so rc can be tested after the cleanup and the closing
    // of the child's pipe ends.
    int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start node");
    std::string line;
    pollfd fd{out[0], POLLIN, 0};
    // One read may bring only part of the line, so pieces are collected until the newline. The 20
    // seconds apply to each wait, not to the whole loop. As the parent has closed its copy of
    // out[1], a node that exits early gives end of file here, and the check below throws without
    // waiting for the timeout.
    while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 20000) > 0) {
      char buffer[256];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (!line.starts_with("PORT ")) throw std::runtime_error("the release server did not start");
    // For "PORT 43127\n" the rest is "43127\n", and stoi stops at the newline.
    port_ = std::stoi(line.substr(5));
  }
  ~ReleaseServer() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    // The wait comes after the signal because it blocks until the process has ended; it also
    // collects the exit status, so no zombie is left behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // A copy would close the same descriptor and signal the same process a second time.
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string url(const std::string& host, const std::string& name) const {
    return "https://" + host + ":" + std::to_string(port_) + "/" + name;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace kav::platform::testing
