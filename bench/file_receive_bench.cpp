// Receiving a file through the kav-file handler over the fake connection, as a session
// does: sealed 16 KiB chunks go through the fake data channel's event strand to the
// handler's serial queues, which open, decode, write and hash them. Prints the process's
// peak resident memory above what it held before each transfer (VmHWM, reset between
// files), the time from the first chunk to the end of the transfer and how it ended. The
// peak must not grow with the file's size, nor with the sender's speed.
//
//   file_receive_bench [throttled|never-waiting] [MiB ...]     (default: both; 64 256 1024)
//
// throttled: the sender seals each chunk as it goes and keeps at most 64 chunks ahead of
// what the handler has stored, as a browser's send buffer would.
// never-waiting: every message is sealed beforehand (into a file, so that the sender holds
// one at a time) and handed to the channel as fast as the channel's strand takes it, with
// no regard for what the handler has stored; every 97th chunk is followed by a resend of
// the chunk five before it, and chunk 4 is sent once at another length before its right
// bytes, so the file's digest is taken again at the end.
//
// The file goes to a temporary folder's Downloads/KavConnect and is removed afterwards.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "bench_session_keys.h"
#include "core/async/blocking_pool.h"
#include "core/text/base64.h"
#include "peer/session_cipher.h"
#include "peer/session_crypto.h"
#include "process_memory.h"
#include "rtc/fake_peer_connection.h"
#include "session/files/file_transfer.h"
#include "session/files/received_files.h"
#include "session/host_session.h"

namespace {

using kav::bench::reset_peak;
using kav::bench::status_kib;

using namespace kav;
using namespace std::chrono;

constexpr std::size_t chunk_size = 16 * 1024;
// Chunks the throttled sender may be ahead of the handler, as the channel's buffer would allow.
constexpr std::uint64_t window = 64;

// Chunk `index` of the file: the same pseudo-random bytes on every call.
void fill_chunk(std::uint64_t index, std::vector<std::uint8_t>& out) {
  std::uint64_t x = index * 0x9e3779b97f4a7c15ULL + 1;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t b = 0; b < 8 && i + b < out.size(); ++b) {
      out[i + b] = static_cast<std::uint8_t>(x >> (8 * b));
    }
  }
}

std::string chunk_message(std::uint64_t index, std::span<const std::uint8_t> bytes) {
  return fmt::format(R"({{"type":"file_chunk","transferId":"bench","chunkIndex":{},)"
                     R"("dataBase64":"{}"}})",
                     index, base64::encode(bytes));
}

// The messages of a never-waiting sender, sealed beforehand into a file, each with its
// length in front.
class SealedMessages {
 public:
  explicit SealedMessages(std::filesystem::path path) : path_(std::move(path)) {
    out_.open(path_, std::ios::binary | std::ios::trunc);
  }
  ~SealedMessages() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  void add(const std::string& sealed) {
    const auto length = static_cast<std::uint32_t>(sealed.size());
    out_.write(reinterpret_cast<const char*>(&length), sizeof(length));
    out_.write(sealed.data(), static_cast<std::streamsize>(sealed.size()));
    ++count_;
  }
  void close() { out_.close(); }
  std::uint64_t count() const { return count_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::ofstream out_;
  std::uint64_t count_ = 0;
};

struct Figures {
  double seconds = 0;
  long rss_before_kib = 0;
  long peak_kib = 0;
  std::uint64_t received_bytes = 0;
  bool completed = false;
  std::string status;
};

struct Transfer {
  std::uint64_t size;
  std::uint64_t chunks;
  std::string sha;
};

Transfer describe(std::uint64_t size) {
  Transfer t{size, std::max<std::uint64_t>(1, (size + chunk_size - 1) / chunk_size), {}};
  std::vector<std::uint8_t> data(chunk_size);
  session::Sha256 digest;
  for (std::uint64_t i = 0; i < t.chunks; ++i) {
    data.resize(std::min<std::uint64_t>(chunk_size, size - i * chunk_size));
    fill_chunk(i, data);
    digest.update(data);
  }
  t.sha = digest.finish_hex();
  return t;
}

// One session's kav-file channel with the handler installed as a session installs it.
class Receiver {
 public:
  Receiver() {
    channel_->emit_open();
    session::FileChannelArgs args;
    args.file_channel = peer::make_session_channel(channel_);
    args.incoming_transfers = transfers_;
    args.pending_files = pending_;
    args.file_transfer_approved = true;
    args.blocking = &pool_;
    session::install_file_channel(*channel_, args);
  }
  ~Receiver() {
    channel_->set_on_message(nullptr);
    io_.join();
  }

  // Hands the message to the channel and waits until its strand has taken it, as a link
  // hands over each message once the one before it was delivered.
  void deliver(std::string message) {
    channel_->emit_message({std::move(message), false});
    std::atomic<bool> taken{false};
    boost::asio::post(poster_.strand(), [&taken] { taken.store(true); });
    while (!taken.load()) std::this_thread::yield();
  }
  void send(std::string message) { channel_->emit_message({std::move(message), false}); }

  session::PendingFileTransfer entry() {
    std::lock_guard lock(pending_->mutex);
    return pending_->list.empty() ? session::PendingFileTransfer{} : pending_->list.front();
  }

  // Offers the file and accepts it; false when the offer was refused.
  bool offer_and_accept(const Transfer& t, peer::SessionCryptoSlot& viewer) {
    send(viewer.seal(
        session::file_channel_label,
        fmt::format(
            R"({{"type":"file_offer","transferId":"bench","direction":"viewer_to_host",)"
            R"("fileName":"bench.bin","fileSizeBytes":{},"mimeType":"application/octet-stream",)"
            R"("sha256":"{}","chunkSize":{},"totalChunks":{}}})",
            t.size, t.sha, chunk_size, t.chunks)));
    for (const auto until = steady_clock::now() + 10s; entry().transfer_id.empty();) {
      if (steady_clock::now() > until) return false;
      std::this_thread::sleep_for(100us);
    }
    {
      // The local user's acceptance, straight into the record.
      std::lock_guard lock(transfers_->mutex);
      transfers_->map.at("bench").accepted = true;
    }
    session::set_file_transfer_status(*pending_, "bench", "transferring");
    return true;
  }

  void finish(Figures& f, steady_clock::time_point start) {
    std::string status;
    while ((status = entry().status) == "transferring") std::this_thread::sleep_for(100us);
    f.seconds = duration<double>(steady_clock::now() - start).count();
    f.peak_kib = status_kib("VmHWM");
    f.completed = status == "completed";
    f.received_bytes = entry().received_bytes;
    f.status = status + (entry().error ? ": " + *entry().error : "");
  }

 private:
  boost::asio::thread_pool io_{1};
  BlockingPool pool_;
  rtc::EventPoster poster_{io_.get_executor()};
  std::shared_ptr<rtc::FakeDataChannel> channel_ =
      std::make_shared<rtc::FakeDataChannel>(std::string(session::file_channel_label), poster_);
  std::shared_ptr<session::IncomingTransfers> transfers_ =
      std::make_shared<session::IncomingTransfers>();
  std::shared_ptr<session::PendingFiles> pending_ = std::make_shared<session::PendingFiles>();
};

Figures receive_throttled(const Transfer& t, peer::SessionCryptoSlot& viewer) {
  Figures figures;
  Receiver receiver;
  if (!receiver.offer_and_accept(t, viewer)) {
    figures.status = "the offer was refused";
    return figures;
  }
  std::vector<std::uint8_t> data(chunk_size);
  figures.rss_before_kib = status_kib("VmRSS");
  reset_peak();
  const auto start = steady_clock::now();
  for (std::uint64_t i = 0; i < t.chunks; ++i) {
    data.resize(std::min<std::uint64_t>(chunk_size, t.size - i * chunk_size));
    fill_chunk(i, data);
    // Ahead by at most the window, unless the transfer failed (then its status says why).
    while (i >= window && receiver.entry().received_bytes < (i - window) * chunk_size &&
           receiver.entry().status == "transferring") {
      std::this_thread::sleep_for(20us);
    }
    receiver.send(viewer.seal(session::file_channel_label, chunk_message(i, data)));
  }
  receiver.send(viewer.seal(
      session::file_channel_label,
      fmt::format(R"({{"type":"file_complete","transferId":"bench","sha256":"{}"}})", t.sha)));
  receiver.finish(figures, start);
  return figures;
}

Figures receive_never_waiting(const Transfer& t, peer::SessionCryptoSlot& viewer,
                              const std::filesystem::path& scratch) {
  Figures figures;
  Receiver receiver;
  if (!receiver.offer_and_accept(t, viewer)) {
    figures.status = "the offer was refused";
    return figures;
  }
  SealedMessages messages(scratch / "sealed.bin");
  {
    std::vector<std::uint8_t> data(chunk_size);
    auto seal_chunk = [&](std::uint64_t index, std::size_t length) {
      data.resize(std::min<std::uint64_t>(chunk_size, t.size - index * chunk_size));
      fill_chunk(index, data);
      data.resize(std::min(data.size(), length));
      messages.add(viewer.seal(session::file_channel_label, chunk_message(index, data)));
    };
    for (std::uint64_t i = 0; i < t.chunks; ++i) {
      seal_chunk(i, chunk_size);
      if (i == 10 && t.chunks > 10) {
        seal_chunk(4, chunk_size / 2);
        seal_chunk(4, chunk_size);
      }
      if (i % 97 == 0 && i >= 5) seal_chunk(i - 5, chunk_size);
    }
    messages.add(viewer.seal(
        session::file_channel_label,
        fmt::format(R"({{"type":"file_complete","transferId":"bench","sha256":"{}"}})", t.sha)));
    messages.close();
  }

  std::ifstream in(messages.path(), std::ios::binary);
  figures.rss_before_kib = status_kib("VmRSS");
  reset_peak();
  const auto start = steady_clock::now();
  for (std::uint64_t i = 0; i < messages.count(); ++i) {
    std::uint32_t length = 0;
    in.read(reinterpret_cast<char*>(&length), sizeof(length));
    std::string message(length, '\0');
    in.read(message.data(), length);
    receiver.deliver(std::move(message));
  }
  receiver.finish(figures, start);
  return figures;
}

void print_header(const char* mode) {
  std::printf("%s\n%10s %10s %12s %12s %14s %12s  %s\n", mode, "MiB", "seconds", "MB/s",
              "RSS before", "peak (VmHWM)", "peak - RSS", "outcome (bytes stored)");
}

void print_row(std::uint64_t mib, const Figures& f) {
  const double size = static_cast<double>(mib << 20);
  std::printf("%10llu %10.2f %12.1f %9ld KiB %10ld KiB %8ld KiB  %s (%llu)\n",
              static_cast<unsigned long long>(mib), f.seconds, size / f.seconds / 1e6,
              f.rss_before_kib, f.peak_kib, f.peak_kib - f.rss_before_kib, f.status.c_str(),
              static_cast<unsigned long long>(f.received_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  bool throttled = true;
  bool never_waiting = true;
  std::vector<std::uint64_t> sizes_mib;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "throttled") {
      never_waiting = false;
    } else if (arg == "never-waiting") {
      throttled = false;
    } else {
      sizes_mib.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (sizes_mib.empty()) sizes_mib = {64, 256, 1024};

  std::string home = (std::filesystem::temp_directory_path() / "kav-file-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");

  using kav::bench::h2v;
  using kav::bench::v2h;
  peer::current_session_crypto().install(kav::bench::host());

  int failures = 0;
  auto run = [&](const char* mode, bool expect_completed, auto receive) {
    print_header(mode);
    for (std::uint64_t mib : sizes_mib) {
      // Each transfer is a session of its own: fresh counters on both sides.
      peer::current_session_crypto().install(kav::bench::host());
      peer::SessionCryptoSlot viewer;
      viewer.install(std::make_shared<peer::SessionCrypto>(v2h, h2v));
      const Figures f = receive(describe(mib << 20), viewer);
      std::filesystem::remove_all(std::filesystem::path(home) / "Downloads");
      if (expect_completed && !f.completed) ++failures;
      print_row(mib, f);
    }
  };
  if (throttled) {
    run("throttled sender", true, [](const Transfer& t, peer::SessionCryptoSlot& viewer) {
      return receive_throttled(t, viewer);
    });
  }
  if (never_waiting) {
    // Completed when the handler keeps up, else ended with its reason: either way within
    // the bound.
    run("never-waiting sender", false, [&](const Transfer& t, peer::SessionCryptoSlot& viewer) {
      return receive_never_waiting(t, viewer, home);
    });
  }
  std::filesystem::remove_all(home);
  return failures == 0 ? 0 : 1;
}
