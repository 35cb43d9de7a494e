#include "platform/updater/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "build_info.h"
#include "core/net/http_client.h"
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
Result<std::string> redirect_target(const net::HttpResponse& response, const std::string& from) {
  const std::string* location = nullptr;
  for (const auto& [name, value] : response.headers) {
    if (name.size() == 8 && std::equal(name.begin(), name.end(), "location", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      location = &value;
    }
  }
  if (!location || location->empty()) {
    return fail(
        fmt::format("the release server answered status {} without a location", response.status));
  }
  std::string target = *location;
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

boost::asio::awaitable<Result<std::string>> fetch(std::string url,
                                                  std::chrono::milliseconds timeout,
                                                  std::size_t limit, bool allow_no_content) {
  // Release hosts answer the manifest's and the packages' addresses with redirects: they
  // are followed, https to https only, at most five, within the one time-out. (Signed
  // backend requests follow none.) The package is checked by its signature anyway.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<net::HttpResponse> response = fail("no request");
  for (int redirects = 0;; ++redirects) {
    // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
    net::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Accept", "application/json, */*"}};
    net::HttpOptions options;
    options.timeout = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(1));
    options.body_limit = limit;
    options.roots = tls::RootSet::system_store;
    response = co_await net::send_http_request(std::move(request), options);
    if (!response) co_return fail(response.error());
    if (!is_redirect(response->status)) break;
    if (redirects == max_redirects) {
      co_return fail(
          fmt::format("the release server redirected more than {} times", max_redirects));
    }
    auto next = redirect_target(*response, url);
    if (!next) co_return fail(next.error());
    url = std::move(*next);
  }
  if (allow_no_content && response->status == 204) co_return std::string();
  if (response->status != 200) {
    co_return fail(fmt::format("the release server answered status {}", response->status));
  }
  if (!response->body) co_return fail(response->body.error());
  co_return std::move(*response->body);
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
    auto body = co_await fetch(endpoint, limits.check_timeout, 1024 * 1024, true);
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

boost::asio::awaitable<Result<std::string>> download_verified(UpdaterConfig config, Release release,
                                                              UpdaterLimits limits) {
  auto key = minisign::parse_encoded_public_key(config.pubkey);
  if (!key) co_return fail(key.error());
  auto url = https_url(release.url, "package URL");
  if (!url) co_return fail(url.error());
  auto package = co_await fetch(*url, limits.download_timeout, limits.package_limit, false);
  if (!package) co_return fail(package.error());
  auto verified = minisign::verify(*key, release.signature, *package);
  if (!verified) co_return fail(verified.error().wrap("the update package was refused"));
  co_return std::move(*package);
}

}  // namespace kav::platform::updater
