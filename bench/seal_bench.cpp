// Sealing and opening of 1 KiB and 64 KiB texts against raw OpenSSL: AES-256-CTR
// and HMAC-SHA256 over the same bytes (no framing, no base64, no counters).

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "bench_ratio.h"
#include "bench_session_keys.h"
#include "core/text/base64.h"
#include "core/text/unicode.h"
#include "peer/session_crypto.h"

namespace {

using namespace kav::peer;

// Times the agent's sealing and opening at two text sizes, beside runs that spend the same n bytes
// on the two OpenSSL primitives alone. Each size gets its own set of runs, and main then divides
// the times of one run by those of another, found by name. The raw runs share one set of keys and
// two fetched algorithms, while the others go through a session slot.
const std::size_t text_sizes[] = {1024, 64 * 1024};

// JSON-like text with some multi-byte characters, cut at a character boundary
// and padded with ASCII to exactly n bytes.
std::string text(std::size_t n) {
  std::string t;
  while (t.size() < n) t += "{\"type\":\"clipboard\",\"text\":\"Grüße, 送信 \"}";
  // The cut may fall inside a character, which would leave invalid UTF-8, so the tail is repaired
  // below.
  t.resize(n);
  // Steps back over continuation bytes, then over their lead byte, and fills the gap with ASCII.
  // If the cut leaves E9 80 of the three bytes of 送, end drops from n to n - 2 and two 'x' follow.
  // A complete multi-byte character at the end is replaced too, and after an ASCII byte nothing
  // changes.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(t[end - 1]) & 0xC0) == 0x80) --end;
  if (end > 0 && static_cast<unsigned char>(t[end - 1]) >= 0xC0) --end;
  for (std::size_t i = end; i < n; ++i) t[i] = 'x';
  return t;
}

using namespace kav::bench;
// The technician's side, so that the agent's slot can open what it seals.
std::shared_ptr<SessionCrypto> viewer() {
  return std::make_shared<SessionCrypto>(v2h, h2v);
}

void ours_seal(benchmark::State& state, std::size_t n) {
  SessionCryptoSlot slot;
  // One record serves the whole run, since sealing, unlike opening, can repeat on it.
  slot.install(host());
  const std::string plaintext = text(n);
  for (auto _ : state) benchmark::DoNotOptimize(slot.seal("kav-clipboard", plaintext));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void ours_open(benchmark::State& state, std::size_t n) {
  // Sealed once outside the loop, so only the opening side is timed, including the making and
  // installing of its record.
  const std::string sealed = seal_with(*viewer(), "kav-clipboard", 1, Iv{3}, text(n));
  SessionCryptoSlot slot;
  for (auto _ : state) {
    // A fresh record every time: the same text opens once per record (replay check).
    slot.install(host());
    auto opened = slot.open("kav-clipboard", sealed);
    if (!opened) state.SkipWithError("not opened");
    benchmark::DoNotOptimize(opened);
  }
  // Counts plaintext bytes, not the longer sealed text, so the rate compares directly with
  // raw_open.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Fetched once, as sealing does.
const EVP_CIPHER* aes_ctr() {
  // Initialised on the first call and kept until the process ends, so later iterations pay no
  // lookup.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  return c;
}
EVP_MAC* hmac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}

// Fixed inputs for the raw runs. Bytes not listed are zero; the work depends on the lengths, not
// on these values.
struct Raw {
  unsigned char aes[32] = {1}, mac[32] = {2}, iv[16] = {3};
  unsigned char head[8 + 16] = {0, 0, 0, 0, 0, 0, 0, 1};
};

// Serves both directions: CTR mode XORs a keystream, so encrypting ciphertext again yields the
// plaintext. It adds no padding, so out needs exactly n bytes and no final call is made.
void raw_ctr(const Raw& k, const unsigned char* in, unsigned char* out, std::size_t n) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex2(c, aes_ctr(), k.aes, k.iv, nullptr);
  EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(n));
  EVP_CIPHER_CTX_free(c);
}

void raw_tag(const Raw& k, const unsigned char* ciphertext, std::size_t n, unsigned char* tag) {
  EVP_MAC_CTX* h = EVP_MAC_CTX_new(hmac());
  char digest[] = "SHA256";
  // Length 0 lets OpenSSL measure the string itself. The array must outlive EVP_MAC_init, which
  // reads it through params.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(h, k.mac, 32, params);
  // 13 characters and the terminator. With the 24 bytes of head, a 1 KiB text makes 14 + 24 + 1024
  // = 1062 bytes under the tag.
  EVP_MAC_update(h, reinterpret_cast<const unsigned char*>("kav-clipboard"), 14);  // with its 0x00
  EVP_MAC_update(h, k.head, sizeof k.head);
  EVP_MAC_update(h, ciphertext, n);
  std::size_t len = 0;
  EVP_MAC_final(h, tag, &len, 32);
  EVP_MAC_CTX_free(h);
}

// Encrypt then MAC: what sealing does minus everything around the two primitives.
void raw_seal(benchmark::State& state, std::size_t n) {
  Raw k;
  const std::string plaintext = text(n);
  // Ciphertext first, then room for the 32-byte tag: 1056 bytes for a 1 KiB text.
  std::vector<unsigned char> out(n + 32);
  for (auto _ : state) {
    raw_ctr(k, reinterpret_cast<const unsigned char*>(plaintext.data()), out.data(), n);
    // Must follow raw_ctr, because the tag covers the ciphertext just written to out.
    raw_tag(k, out.data(), n, out.data() + n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void raw_open(benchmark::State& state, std::size_t n) {
  Raw k;
  std::vector<unsigned char> in(n + 32, 0x5A), out(n);
  for (auto _ : state) {
    unsigned char tag[32];
    raw_tag(k, in.data(), n, tag);
    // The input holds filler in place of a computed tag. The result is not acted on and
    // CRYPTO_memcmp takes the same time for equal and unequal bytes, so decryption runs in each
    // iteration.
    benchmark::DoNotOptimize(CRYPTO_memcmp(tag, in.data() + n, 32));
    raw_ctr(k, in.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Where the rest of the time goes: the wire form's base64 and the UTF-8 checks
// (of the received text and of the plaintext), both from the core building blocks.
void base64_encode(benchmark::State& state, std::size_t n) {
  // As many bytes as a sealed text of n has before base64, though the rate below is still given
  // per plaintext byte.
  const std::vector<std::uint8_t> sealed(n + sealed_overhead, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(kav::base64::encode(sealed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void base64_decode(benchmark::State& state, std::size_t n) {
  const std::string encoded =
      kav::base64::encode(std::vector<std::uint8_t>(n + sealed_overhead, 0x5A));
  for (auto _ : state) benchmark::DoNotOptimize(kav::base64::decode(encoded));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void utf8_check(benchmark::State& state, std::size_t n) {
  // Valid text, so the check has to read it to the end, multi-byte characters included.
  const std::string t = text(n);
  for (auto _ : state) benchmark::DoNotOptimize(kav::unicode::is_valid_utf8(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// Builds the size part of the run names, 65536 giving "64KiB". Registration and the ratio lookups
// both use it, so they must keep the same form.
std::string kib(std::size_t n) {
  return std::to_string(n / 1024) + "KiB";
}

}  // namespace

int main(int argc, char** argv) {
  for (std::size_t n : text_sizes) {
    kav::bench::with_min(
        benchmark::RegisterBenchmark(("seal/ours/" + kib(n)).c_str(), ours_seal, n))
        ->Unit(benchmark::kMicrosecond);
    kav::bench::with_min(
        benchmark::RegisterBenchmark(("seal/openssl/" + kib(n)).c_str(), raw_seal, n))
        ->Unit(benchmark::kMicrosecond);
    kav::bench::with_min(
        benchmark::RegisterBenchmark(("open/ours/" + kib(n)).c_str(), ours_open, n))
        ->Unit(benchmark::kMicrosecond);
    kav::bench::with_min(
        benchmark::RegisterBenchmark(("open/openssl/" + kib(n)).c_str(), raw_open, n))
        ->Unit(benchmark::kMicrosecond);
    kav::bench::with_min(
        benchmark::RegisterBenchmark(("part/base64_encode/" + kib(n)).c_str(), base64_encode, n))
        ->Unit(benchmark::kMicrosecond);
    kav::bench::with_min(
        benchmark::RegisterBenchmark(("part/base64_decode/" + kib(n)).c_str(), base64_decode, n))
        ->Unit(benchmark::kMicrosecond);
    kav::bench::with_min(
        benchmark::RegisterBenchmark(("part/utf8_check/" + kib(n)).c_str(), utf8_check, n))
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  kav::bench::RatioReporter reporter;
  // Has to finish before the ratios below, which read the times the reporter collected.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (ours / raw OpenSSL AES-256-CTR + HMAC-SHA256):\n");
  for (std::size_t n : text_sizes) {
    // Only the 64 KiB rows carry a target; the 1 KiB rows print "-".
    const char* target = n == 64 * 1024 ? "<= 1.3" : "-";
    reporter.ratio("seal " + kib(n), "seal/ours/" + kib(n), "seal/openssl/" + kib(n), target);
    reporter.ratio("open " + kib(n), "open/ours/" + kib(n), "open/openssl/" + kib(n), target);
  }
  std::printf("\nShare of the core building blocks (time / time of ours):\n");
  for (std::size_t n : text_sizes) {
    reporter.ratio("seal " + kib(n) + ": base64 encode", "part/base64_encode/" + kib(n),
                   "seal/ours/" + kib(n), "-");
    reporter.ratio("open " + kib(n) + ": base64 decode", "part/base64_decode/" + kib(n),
                   "open/ours/" + kib(n), "-");
    // The share is for a single check, so a printed 0.05 means about 0.10 of the opening time.
    reporter.ratio("open " + kib(n) + ": one UTF-8 check (it makes two)",
                   "part/utf8_check/" + kib(n), "open/ours/" + kib(n), "-");
  }
  benchmark::Shutdown();
  return 0;
}
