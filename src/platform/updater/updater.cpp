#include "platform/updater/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "build_info.h"
#include "core/async/runtime.h"
#include "core/net/http_pool.h"
#include "core/net/web_url.h"
#include "core/text/json.h"
#include "platform/updater/minisign.h"

namespace kav::platform::updater {

namespace {

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Pre-release identifiers compare one by one: numbers by value and below words, words in
// byte order; a shorter list that is a prefix of a longer one comes first.
int compare_pre_release(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release is newer than its pre-releases
  if (b.empty()) return -1;
  while (true) {
    std::size_t da = a.find('.');
    std::size_t db = b.find('.');
    std::string_view ia = a.substr(0, da);
    std::string_view ib = b.substr(0, db);
    bool na = all_digits(ia);
    bool nb = all_digits(ib);
    int order = 0;
    if (na && nb) {
      order = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      order = na ? -1 : 1;
    } else {
      order = ia.compare(ib);
    }
    if (order != 0) return order < 0 ? -1 : 1;
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

Result<std::string> https_url(std::string_view text, std::string_view what) {
  auto url = url::parse(text);
  if (!url || url->scheme != "https") return fail(fmt::format("the {} must be an https URL", what));
  return std::string(text);
}

constexpr int max_redirects = 5;

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect points, as an https URL; a path alone stays on the same server.
Result<std::string> redirect_target(const net::PooledResponse& response, const std::string& from) {
  const auto location = response.header("location");
  if (!location || location->empty()) {
    return fail(
        fmt::format("the release server answered status {} without a location", response.status()));
  }
  std::string target(*location);
  if (target.starts_with('/') && !target.starts_with("//")) {
    auto origin = url::parse(from);
    if (!origin || !origin->host) return fail("the release server's redirect cannot be read");
    target = fmt::format("{}://{}{}{}", origin->scheme, *origin->host,
                         origin->port ? fmt::format(":{}", *origin->port) : std::string(), target);
  }
  auto url = url::parse(target);
  if (!url || url->scheme != "https") {
    return fail("the release server redirected to an address that is not https");
  }
  return target;
}

using Clock = std::chrono::steady_clock;

// The answer to a GET of `url` with its body still on the connection, after the redirects;
// nullopt for an answer 204 when `allow_no_content`. Release hosts answer the manifest's
// and the packages' addresses with redirects: they are followed, https to https only, at
// most five, within the one deadline. (Signed backend requests follow none.) The package
// is checked by its signature anyway.
boost::asio::awaitable<Result<std::optional<net::PooledResponse>>> open_release(
    std::string url, Clock::time_point deadline, bool allow_no_content) {
  net::HttpPoolOptions options;
  options.connect_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  options.max_idle_per_origin = 0;  // one request at a time, and a redirect may change hosts
  options.roots = tls::RootSet::system_store;
  auto pool = net::HttpPool::create(std::move(options));
  if (!pool) co_return fail(pool.error());
  for (int redirects = 0;; ++redirects) {
    // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
    net::Headers headers = {{"Accept", "application/json, */*"}};
    auto response = co_await (*pool)->send("GET", url, nullptr, deadline, std::move(headers));
    if (!response) co_return fail(response.error());
    const unsigned status = response->status();
    if (!is_redirect(status)) {
      if (allow_no_content && status == 204) co_return std::optional<net::PooledResponse>();
      if (status != 200) {
        co_return fail(fmt::format("the release server answered status {}", status));
      }
      co_return std::optional<net::PooledResponse>(std::move(*response));
    }
    if (redirects == max_redirects) {
      co_return fail(
          fmt::format("the release server redirected more than {} times", max_redirects));
    }
    auto next = redirect_target(*response, url);
    if (!next) co_return fail(next.error());
    url = std::move(*next);
  }
}

// "512 MiB", or the bytes when the limit is no whole number of MiB.
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1024 * 1024;
  if (bytes % mib == 0) return fmt::format("{} MiB", bytes / mib);
  return fmt::format("{} bytes", bytes);
}

// The declared length, when the answer gives one that reads.
std::optional<std::uint64_t> content_length(const net::PooledResponse& response) {
  const auto value = response.header("content-length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

boost::asio::awaitable<Result<std::string>> read_manifest(std::string url,
                                                          std::chrono::milliseconds timeout) {
  constexpr std::uint64_t limit = 1024 * 1024;
  auto response = co_await open_release(std::move(url), Clock::now() + timeout, true);
  if (!response) co_return fail(response.error());
  if (!*response) co_return std::string();
  std::string text;
  for (;;) {
    auto piece = co_await (*response)->read_piece();
    if (!piece) co_return fail(piece.error());
    if (piece->empty()) co_return text;
    if (text.size() + piece->size() > limit) {
      co_return fail(
          fmt::format("the release manifest is larger than its limit of {}", size_text(limit)));
    }
    text.append(*piece);
  }
}

}  // namespace

Result<UpdaterConfig> UpdaterConfig::from_settings(const nlohmann::ordered_json& settings) {
  UpdaterConfig config;
  if (!settings.is_object()) return fail("the updater has no settings");
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
    return fail("the updater has no endpoints");
  }
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return fail("the updater's endpoints must be texts");
    auto url = https_url(endpoint.get<std::string>(), "update endpoint");
    if (!url) return fail(url.error());
    config.endpoints.push_back(*url);
  }
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) return fail("the updater has no pubkey");
  config.pubkey = pubkey->get<std::string>();
  if (auto windows = settings.find("windows"); windows != settings.end() && windows->is_object()) {
    if (auto mode = windows->find("installMode"); mode != windows->end() && mode->is_string()) {
      config.install_mode = mode->get<std::string>();
    }
  }
  return config;
}

std::string platform_target() {
  return fmt::format("{}-{}", build::os_name, build::arch_name);
}

Result<Release> read_release_manifest(std::string_view json_text, std::string_view target) {
  auto document = json::parse(json_text);
  if (!document) return fail(document.error().wrap("invalid release manifest"));
  auto reader = json::RecordReader::open(*document, {"version", "notes", "pub_date", "platforms"});
  if (!reader) return fail(reader.error().wrap("invalid release manifest"));
  Release release;
  auto version = reader->required_string(0);
  auto notes = reader->optional_string(1);
  auto pub_date = reader->optional_string(2);
  auto platforms = reader->required(3);
  if (!version || !notes || !pub_date || !platforms || !(*platforms)->is_object()) {
    return fail("invalid release manifest: version, notes, pub_date or platforms");
  }
  release.version = *version;
  release.notes = *notes;
  release.pub_date = *pub_date;
  const json::Value* entry = (*platforms)->find(target);
  if (entry == nullptr) return fail(fmt::format("the release has no package for {}", target));
  auto package = json::RecordReader::open(*entry, {"url", "signature"});
  if (!package) return fail(package.error().wrap("invalid release manifest"));
  auto url = package->required_string(0);
  auto signature = package->required_string(1);
  if (!url || !signature) return fail("invalid release manifest: url or signature");
  release.url = *url;
  release.signature = *signature;
  release.raw_json = json::to_nlohmann(*document).dump();
  return release;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return compare_pre_release(a.pre_release, b.pre_release);
}

boost::asio::awaitable<Result<std::optional<Release>>> check_for_update(UpdaterConfig config,
                                                                        SemanticVersion current,
                                                                        UpdaterLimits limits) {
  Error last("the updater has no endpoints");
  for (const auto& endpoint : config.endpoints) {
    auto body = co_await read_manifest(endpoint, limits.check_timeout);
    if (!body) {
      last = body.error();
      continue;
    }
    if (body->empty()) co_return std::optional<Release>();
    auto release = read_release_manifest(*body, platform_target());
    if (!release) co_return fail(release.error());
    auto version = SemanticVersion::parse(release->version);
    if (!version) co_return fail(version.error().wrap("invalid release manifest"));
    if (compare_versions(*version, current) <= 0) co_return std::optional<Release>();
    co_return std::optional<Release>(std::move(*release));
  }
  co_return fail(last);
}

boost::asio::awaitable<Result<std::shared_ptr<VerifiedPackage>>> download_verified(
    UpdaterConfig config, Release release, UpdaterLimits limits) {
  auto key = minisign::parse_encoded_public_key(config.pubkey);
  if (!key) co_return fail(key.error());
  auto url = https_url(release.url, "package URL");
  if (!url) co_return fail(url.error());
  // A signature that cannot be read, or that names another key, refuses the package before
  // a byte of it is fetched.
  auto verifier = minisign::Verifier::open(*key, release.signature);
  if (!verifier) co_return fail(verifier.error().wrap("the update package was refused"));
  // Why a package of `size` bytes cannot be taken; a legacy signature is checked with the
  // whole package in memory, so it has a limit of its own.
  const auto past_a_limit = [&](std::uint64_t size) -> std::optional<Error> {
    if (size > limits.package_limit) {
      return Error(fmt::format("the update package is larger than its limit of {}",
                               size_text(limits.package_limit)));
    }
    if (!verifier->prehashed() && size > limits.legacy_package_limit) {
      return Error(fmt::format("a package signed in minisign's legacy form may be at most {}",
                               size_text(limits.legacy_package_limit)))
          .wrap("the update package was refused");
    }
    return std::nullopt;
  };

  auto response = co_await open_release(*url, Clock::now() + limits.download_timeout, false);
  if (!response) co_return fail(response.error());
  if (auto length = content_length(**response)) {
    if (auto refused = past_a_limit(*length)) co_return fail(*refused);
  }
  auto file = PackageFile::create(limits.download_folder, package_file_name());
  if (!file) co_return fail(file.error());
  for (;;) {
    auto piece = co_await (*response)->read_piece();
    if (!piece) co_return fail(piece.error());
    if (piece->empty()) break;
    if (auto refused = past_a_limit(file->size() + piece->size())) co_return fail(*refused);
    // A piece is at most 64 KiB: written at once, as a log line is.
    if (auto written = file->write(*piece); !written) co_return fail(written.error());
  }

  // Reading the whole file back and hashing it takes a while: on the blocking pool. The job
  // owns what it uses, as it may outlive a cancelled wait.
  struct Check {
    minisign::Verifier verifier;
    PackageFile file;
  };
  auto check = std::make_shared<Check>(Check{std::move(*verifier), std::move(*file)});
  // Named first: g++ 12 destroys a lambda made inside a co_await expression twice.
  auto job = [check]() -> Result<minisign::Verified> {
    auto read =
        check->file.read_back([&](std::string_view piece) { check->verifier.update(piece); });
    if (!read) return fail(read.error());
    return check->verifier.finish();
  };
  auto checked = co_await runtime().blocking().run(std::move(job));
  // Taken back from the job, whose copy of `check` may go a moment later on its own thread:
  // a refused package is removed before the refusal is answered.
  PackageFile checked_file = std::move(check->file);
  if (!checked) co_return fail(checked.error().wrap("the update package was refused"));
  co_return std::make_shared<VerifiedPackage>(std::move(checked_file));
}

}  // namespace kav::platform::updater
