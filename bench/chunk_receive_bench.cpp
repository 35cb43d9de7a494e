// The agent's work for one received 16 KiB file chunk, against raw OpenSSL over the same
// bytes. Ours: open the sealed text, read the kav-file message, decode its base64, write
// the bytes to a file and feed them to the file's SHA-256, as the kav-file handler does
// per chunk, and the same through the channel's serial queues. Raw: HMAC-SHA256 and AES-256-CTR
// over the sealed message's ciphertext (the chunk's JSON), nothing else.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "bench_ratio.h"
#include "bench_session_keys.h"
#include "core/async/blocking_pool.h"
#include "core/async/serial_jobs.h"
#include "core/text/base64.h"
#include "core/text/json.h"
#include "peer/session_crypto.h"
#include "session/files/file_messages.h"

namespace {

using namespace kav::peer;

constexpr std::size_t chunk_size = 16384;
// Distinct chunks, sealed with consecutive sequence numbers; a fresh key record opens
// them again once all were opened (the replay check).
constexpr std::size_t chunk_count = 64;
constexpr std::string_view label = "kav-file";

using namespace kav::bench;

// The chunk messages as the technician's page writes them, and their sealed texts.
struct Chunks {
  std::vector<std::string> plaintexts;
  std::vector<std::string> sealed;
};

const Chunks& chunks() {
  static const Chunks made = [] {
    Chunks c;
    SessionCrypto viewer(v2h, h2v);
    std::mt19937 random(7);
    for (std::size_t i = 0; i < chunk_count; ++i) {
      std::vector<std::uint8_t> data(chunk_size);
      for (auto& b : data) b = static_cast<std::uint8_t>(random());
      std::string json =
          "{\"type\":\"file_chunk\",\"transferId\":\"0b6f3a52-4c1e-4d2b-9a7e-"
          "3f1c2d4e5a6b\",\"chunkIndex\":" +
          std::to_string(i) + ",\"dataBase64\":\"" + kav::base64::encode(data) + "\"}";
      c.sealed.push_back(seal_with(viewer, label, i + 1, Iv{static_cast<std::uint8_t>(i)}, json));
      c.plaintexts.push_back(std::move(json));
    }
    return c;
  }();
  return made;
}

// A file in the temporary folder, removed at the end; written with one call per chunk.
class ScratchFile {
 public:
  ScratchFile() {
    char name[] = "/tmp/kav-chunk-bench-XXXXXX";
    fd_ = ::mkstemp(name);
    if (fd_ < 0) std::abort();
    ::unlink(name);
  }
  ~ScratchFile() { ::close(fd_); }
  void write(std::span<const std::uint8_t> data) {
    // Back to the start every 64 MiB, so the benchmark does not fill the disk.
    if (written_ >= (std::size_t{64} << 20)) {
      if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) std::abort();
      written_ = 0;
    }
    if (::write(fd_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    written_ += data.size();
  }

 private:
  int fd_ = -1;
  std::size_t written_ = 0;
};

struct Digest {
  Digest() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context); }
  void update(std::span<const std::uint8_t> data) {
    EVP_DigestUpdate(context, data.data(), data.size());
  }
  EVP_MD_CTX* context;
};

void ours(benchmark::State& state) {
  const Chunks& c = chunks();
  ScratchFile file;
  Digest digest;
  std::shared_ptr<SessionCrypto> crypto;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == 0) crypto = host();
    auto opened = open_with(*crypto, label, c.sealed[i]);
    if (!opened) {
      state.SkipWithError("not opened");
      break;
    }
    auto message = kav::session::read_file_message(*opened);
    const auto* chunk = message ? std::get_if<kav::session::FileChunk>(&*message) : nullptr;
    if (!chunk) {
      state.SkipWithError("not a chunk");
      break;
    }
    auto data = kav::base64::decode(chunk->data_base64);
    if (!data) {
      state.SkipWithError("not base64");
      break;
    }
    file.write(*data);
    digest.update(*data);
    i = (i + 1) % chunk_count;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_size));
}

// The same work as the channel runs it, a batch of chunks at a time: posted as they arrive
// to the channel's serial queue on the blocking pool, either all of it in one job per chunk
// (as the handler is installed now) or in two stages, the opening on one queue and the
// rest on a second that the first feeds, so that a chunk is written and hashed while the
// next one is opened. Time per chunk.
struct Receiver {
  ScratchFile file;
  Digest digest;
  void handle(const std::string& plaintext) {
    auto message = kav::session::read_file_message(plaintext);
    const auto* chunk = message ? std::get_if<kav::session::FileChunk>(&*message) : nullptr;
    if (!chunk) std::abort();
    auto data = kav::base64::decode(chunk->data_base64);
    if (!data) std::abort();
    file.write(*data);
    digest.update(*data);
  }
};

void queued(benchmark::State& state, bool two_stages) {
  const Chunks& c = chunks();
  kav::BlockingPool pool;
  auto opening = std::make_shared<kav::SerialJobs>(pool);
  auto handling = two_stages ? std::make_shared<kav::SerialJobs>(pool) : opening;
  Receiver receiver;
  for (auto _ : state) {
    auto crypto = host();
    std::promise<void> done;
    for (std::size_t i = 0; i < chunk_count; ++i) {
      opening->post([&, crypto, i] {
        auto opened = open_with(*crypto, label, c.sealed[i]);
        if (!opened) std::abort();
        auto rest = [&, i, plaintext = std::move(*opened)] {
          receiver.handle(plaintext);
          if (i + 1 == chunk_count) done.set_value();
        };
        if (two_stages) {
          handling->post(std::move(rest));
        } else {
          rest();
        }
      });
    }
    done.get_future().wait();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_count * chunk_size));
}

// The parts of ours, each alone.
void part_open(benchmark::State& state) {
  const Chunks& c = chunks();
  std::shared_ptr<SessionCrypto> crypto;
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == 0) crypto = host();
    benchmark::DoNotOptimize(open_with(*crypto, label, c.sealed[i]));
    i = (i + 1) % chunk_count;
  }
}

void part_read_message(benchmark::State& state) {
  const Chunks& c = chunks();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kav::session::read_file_message(c.plaintexts[i]));
    i = (i + 1) % chunk_count;
  }
}

void part_json_parse(benchmark::State& state) {
  const Chunks& c = chunks();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kav::json::parse(c.plaintexts[i]));
    i = (i + 1) % chunk_count;
  }
}

std::string data_base64(std::size_t i) {
  auto message = kav::session::read_file_message(chunks().plaintexts[i]);
  return std::get<kav::session::FileChunk>(*message).data_base64;
}

void part_base64(benchmark::State& state) {
  const std::string text = data_base64(0);
  for (auto _ : state) benchmark::DoNotOptimize(kav::base64::decode(text));
}

void part_write(benchmark::State& state) {
  const std::vector<std::uint8_t> data(chunk_size, 0x5A);
  ScratchFile file;
  for (auto _ : state) file.write(data);
}

// The same bytes gathered into 256 KiB before each write call.
void part_write_gathered(benchmark::State& state) {
  const std::vector<std::uint8_t> data(chunk_size, 0x5A);
  std::vector<std::uint8_t> gathered;
  gathered.reserve(std::size_t{256} << 10);
  ScratchFile file;
  for (auto _ : state) {
    gathered.insert(gathered.end(), data.begin(), data.end());
    if (gathered.size() == gathered.capacity()) {
      file.write(gathered);
      gathered.clear();
    }
  }
}

void part_digest(benchmark::State& state) {
  const std::vector<std::uint8_t> data(chunk_size, 0x5A);
  Digest digest;
  for (auto _ : state) digest.update(data);
}

// Fetched once, as opening does.
const EVP_CIPHER* aes_ctr() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return c;
}
EVP_MAC* hmac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}

// Check the tag, then decrypt: opening minus everything around the two primitives.
void raw(benchmark::State& state) {
  const std::size_t n = chunks().plaintexts[0].size();
  unsigned char aes[32] = {1}, mac[32] = {2}, iv[16] = {3};
  unsigned char head[8 + 16] = {0, 0, 0, 0, 0, 0, 0, 1};
  std::vector<unsigned char> in(n + 32, 0x5A), out(n);
  char digest_name[] = "SHA256";
  for (auto _ : state) {
    EVP_MAC_CTX* h = EVP_MAC_CTX_new(hmac());
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_init(h, mac, 32, params);
    EVP_MAC_update(h, reinterpret_cast<const unsigned char*>("kav-file"), 9);  // with its 0x00
    EVP_MAC_update(h, head, sizeof head);
    EVP_MAC_update(h, in.data(), n);
    unsigned char tag[32];
    std::size_t tag_length = 0;
    EVP_MAC_final(h, tag, &tag_length, 32);
    EVP_MAC_CTX_free(h);
    benchmark::DoNotOptimize(CRYPTO_memcmp(tag, in.data() + n, 32));
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int length = 0;
    EVP_DecryptInit_ex2(c, aes_ctr(), aes, iv, nullptr);
    EVP_DecryptUpdate(c, out.data(), &length, in.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_free(c);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_size));
}

}  // namespace

int main(int argc, char** argv) {
  chunks();
  const std::pair<const char*, void (*)(benchmark::State&)> runs[] = {
      {"chunk/ours", ours},
      {"chunk/openssl", raw},
      {"part/open", part_open},
      {"part/read_message", part_read_message},
      {"part/json_parse", part_json_parse},
      {"part/base64_decode", part_base64},
      {"part/write", part_write},
      {"part/write_gathered", part_write_gathered},
      {"part/digest", part_digest},
  };
  for (const auto& [name, run] : runs) {
    kav::bench::with_min(benchmark::RegisterBenchmark(name, run))->Unit(benchmark::kMicrosecond);
  }
  for (const bool two : {false, true}) {
    kav::bench::with_min(
        benchmark::RegisterBenchmark(two ? "batch/two_queues" : "batch/one_queue", queued, two))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  kav::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nReceiving one 16 KiB chunk (ours / raw OpenSSL HMAC-SHA256 + AES-256-CTR):\n");
  reporter.ratio("time per chunk", "chunk/ours", "chunk/openssl", "<= 2.0, rate >= 0.5 of raw");
  for (const char* batch : {"batch/one_queue", "batch/two_queues"}) {
    const double raw = reporter.time("chunk/openssl");
    if (raw <= 0 || reporter.time(batch) <= 0) continue;
    std::printf("%-58s %8.3f   (target <= 2.0)\n",
                (std::string(batch) + ", time per chunk on the pool").c_str(),
                reporter.time(batch) / static_cast<double>(chunk_count) / raw);
  }
  std::printf("\nShare of each part (time / time of ours):\n");
  for (const char* part :
       {"part/open", "part/read_message", "part/json_parse", "part/base64_decode", "part/write",
        "part/write_gathered", "part/digest"}) {
    reporter.ratio(part, part, "chunk/ours", "-");
  }
  benchmark::Shutdown();
  return 0;
}
