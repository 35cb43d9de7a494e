// Receiving a file through the kav-file handler over the fake connection, as a session
// does: sealed 16 KiB chunks go through the fake data channel's event strand to the
// handler's serial queue, which opens, decodes, writes and hashes them. Prints the
// process's peak resident memory above what it held before each transfer (VmHWM, reset
// between sizes) and the time from the first chunk to the saved file. The peak must not
// grow with the file's size.
//
//   file_receive_bench [MiB ...]     (default: 64 256 1024)
//
// The file goes to a temporary folder's Downloads/KavConnect and is removed afterwards.

#include <unistd.h>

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
#include <boost/asio/thread_pool.hpp>

#include "bench_session_keys.h"
#include "core/async/blocking_pool.h"
#include "core/text/base64.h"
#include "peer/session_cipher.h"
#include "peer/session_crypto.h"
#include "rtc/fake_peer_connection.h"
#include "session/files/file_transfer.h"
#include "session/files/received_files.h"
#include "session/host_session.h"

namespace {

using namespace kav;
using namespace std::chrono;

constexpr std::size_t chunk_size = 16 * 1024;
// Chunks the sender may be ahead of the handler, as the channel's buffer would allow.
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

// "VmRSS" or "VmHWM" of this process in KiB.
long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Figures {
  double seconds = 0;
  long rss_before_kib = 0;
  long peak_kib = 0;
  bool completed = false;
  std::string status;
};

Figures receive_file(std::uint64_t size, peer::SessionCryptoSlot& viewer) {
  const std::uint64_t chunks = std::max<std::uint64_t>(1, (size + chunk_size - 1) / chunk_size);
  std::vector<std::uint8_t> data(chunk_size);
  session::Sha256 digest;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    data.resize(std::min<std::uint64_t>(chunk_size, size - i * chunk_size));
    fill_chunk(i, data);
    digest.update(data);
  }
  const std::string sha = digest.finish_hex();

  boost::asio::thread_pool io(1);
  BlockingPool pool;
  auto channel = std::make_shared<rtc::FakeDataChannel>(std::string(session::file_channel_label),
                                                        rtc::EventPoster(io.get_executor()));
  channel->emit_open();
  auto transfers = std::make_shared<session::IncomingTransfers>();
  auto pending = std::make_shared<session::PendingFiles>();
  session::FileChannelArgs args;
  args.file_channel = peer::make_session_channel(channel);
  args.incoming_transfers = transfers;
  args.pending_files = pending;
  args.file_transfer_approved = true;
  args.blocking = &pool;
  session::install_file_channel(*channel, args);

  auto send = [&](const std::string& text) {
    channel->emit_message({viewer.seal(session::file_channel_label, text), false});
  };
  auto entry = [&] {
    std::lock_guard lock(pending->mutex);
    return pending->list.empty() ? session::PendingFileTransfer{} : pending->list.front();
  };
  send(fmt::format(
      R"({{"type":"file_offer","transferId":"bench","direction":"viewer_to_host",)"
      R"("fileName":"bench.bin","fileSizeBytes":{},"mimeType":"application/octet-stream",)"
      R"("sha256":"{}","chunkSize":{},"totalChunks":{}}})",
      size, sha, chunk_size, chunks));
  Figures figures;
  // A refused offer leaves no entry: the run ends with what the handler answered.
  for (const auto until = steady_clock::now() + 10s; entry().transfer_id.empty();) {
    if (steady_clock::now() > until) {
      figures.status = "the offer was refused";
      channel->set_on_message(nullptr);
      io.join();
      return figures;
    }
    std::this_thread::sleep_for(100us);
  }
  {
    // The local user's acceptance, straight into the record.
    std::lock_guard lock(transfers->mutex);
    transfers->map.at("bench").accepted = true;
  }
  session::set_file_transfer_status(*pending, "bench", "transferring");

  data.shrink_to_fit();
  figures.rss_before_kib = status_kib("VmRSS");
  reset_peak();
  const auto start = steady_clock::now();
  for (std::uint64_t i = 0; i < chunks; ++i) {
    data.resize(std::min<std::uint64_t>(chunk_size, size - i * chunk_size));
    fill_chunk(i, data);
    // Ahead by at most the window, unless the transfer failed (then its status says why).
    while (i >= window && entry().received_bytes < (i - window) * chunk_size &&
           entry().status == "transferring") {
      std::this_thread::sleep_for(20us);
    }
    send(fmt::format(R"({{"type":"file_chunk","transferId":"bench","chunkIndex":{},)"
                     R"("dataBase64":"{}"}})",
                     i, base64::encode(data)));
  }
  send(fmt::format(R"({{"type":"file_complete","transferId":"bench","sha256":"{}"}})", sha));
  std::string status;
  while ((status = entry().status) == "transferring") std::this_thread::sleep_for(100us);
  figures.seconds = duration<double>(steady_clock::now() - start).count();
  figures.peak_kib = status_kib("VmHWM");
  figures.completed = status == "completed";
  figures.status = status + " " + entry().error.value_or("");
  channel->set_on_message(nullptr);
  io.join();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes_mib;
  for (int i = 1; i < argc; ++i) sizes_mib.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes_mib.empty()) sizes_mib = {64, 256, 1024};

  std::string home = (std::filesystem::temp_directory_path() / "kav-file-bench-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");

  using kav::bench::h2v;
  using kav::bench::v2h;
  peer::current_session_crypto().install(kav::bench::host());
  peer::SessionCryptoSlot viewer;
  viewer.install(std::make_shared<peer::SessionCrypto>(v2h, h2v));

  std::printf("%10s %10s %12s %12s %14s %10s\n", "MiB", "seconds", "MB/s", "RSS before",
              "peak (VmHWM)", "peak - RSS");
  int failures = 0;
  for (std::uint64_t mib : sizes_mib) {
    const std::uint64_t size = mib << 20;
    const Figures f = receive_file(size, viewer);
    std::filesystem::remove_all(std::filesystem::path(home) / "Downloads");
    if (!f.completed) ++failures;
    std::printf("%10llu %10.2f %12.1f %9ld KiB %10ld KiB %6ld KiB%s\n",
                static_cast<unsigned long long>(mib), f.seconds, size / f.seconds / 1e6,
                f.rss_before_kib, f.peak_kib, f.peak_kib - f.rss_before_kib,
                f.completed ? "" : ("  (not saved: " + f.status + ")").c_str());
  }
  std::filesystem::remove_all(home);
  return failures == 0 ? 0 : 1;
}
