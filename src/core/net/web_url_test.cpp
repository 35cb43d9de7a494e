/*
 * Checks the URL parser against Node's own URL class and against a few fixed expectations. The
 * main test hands a list of inputs to a Node script through temporary files, reads the answers
 * back as JSON and compares them index by index with what parse() gives. The other tests cover
 * what that comparison leaves out: credentials as href() writes them, and the host and port forms
 * used for connecting.
 */
#include "core/net/web_url.h"

#include "core/net/web_url_href.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kav::url {
namespace {

// Inputs where a parser of RFC 3986, or a careless one, answers differently from browsers.
const std::vector<std::string> cases = {
    "https://h.example/api/x?b=2&a=1#frag",
    "https://h.example",
    "https://h.example?",
    "https://h.example/a b",
    "http://H.Example:80/a/./b/../c",
    "http://h:8080/%2e%2E/x",
    "http://h/a/%2e/b",
    "https://h/a\\b\\c",
    "http:h.example/p",
    "http:\\\\h.example\\p",
    "  \thttps://h.example/p\n?q=1  ",
    "https://h/p?q='x' \"y\"",
    "ws://h/p?q='x'",
    "wss://h:443/socket.io/?EIO=4&transport=websocket",
    "ws://HTTPS://h/socket.io/",
    "https://h/{}|^`",
    "https://h/caf\xc3\xa9?\xc3\xa9=1",
    "https://user:pa:ss@h/p",
    "https://@h/p",
    "https://h:65536/",
    "https://h:12ab/",
    "https:///p",
    "https://a b/",
    "https://h%41.example/",
    "https://0x7f.1/p",
    "https://127.0.0.1./p",
    "https://1.2.3.4.5/",
    "https://999.1.1.1/",
    "https://[::1]:8443/p",
    "https://[2001:db8:0:0:1:0:0:1]/",
    "https://[::ffff:192.168.0.1]/",
    "https://[1:2:3]/",
    "https://xn--nxasmq6b.example/",
    "https://B\xc3\xbc"
    "cher.example/",
    "https://h.example:/p",
    "file:///etc/hosts",
    "file://localhost/C|/x",
    "mailto:someone@example.com?subject=hi",
    "foo://host/path with space?q#f",
    "foo:/path/../x",
    "/api/devices/register",
    "h.example/api",
    "",
    "1http://h/",
    "device:auth",
};

// What Node's URL answers for each input: whether it parses, the path, whether a query
// component exists, the query, the host name and the port.
nlohmann::json node_answers() {
  const std::string dir = ::testing::TempDir();
  const std::string input_file = dir + "/url_cases.json";
  const std::string script_file = dir + "/url_oracle.js";
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // Node starts. The answers come back in the order of this array.
  std::ofstream(input_file) << nlohmann::json(cases).dump();
  // search is empty both for no query and for a bare "?", so the script tells them apart by
  // looking for a trailing "?" once the fragment is cut off.
  std::ofstream(script_file) << R"js(
const cases = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const out = cases.map((c) => {
  let u;
  try { u = new URL(c); } catch { return { ok: false }; }
  const h = u.href;
  const noFragment = u.hash ? h.slice(0, h.length - u.hash.length) : (h.endsWith('#') ? h.slice(0, -1) : h);
  const hasQuery = u.search !== '' || noFragment.endsWith('?');
  return { ok: true, path: u.pathname, hasQuery, query: u.search.replace(/^\?/, ''),
           host: u.hostname, port: u.port };
});
process.stdout.write(JSON.stringify(out));
)js";
  const std::string command = "node " + script_file + " " + input_file;
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  // Needs node on the PATH. Without it no output arrives, parsing the empty text throws, and the
  // test fails instead of passing unchecked.
  return nlohmann::json::parse(text);
}

TEST(SigningUrl, AgreesWithNodeUrl) {
  const auto answers = node_answers();
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]);
    const auto& expected = answers[i];
    auto parsed = parse(cases[i]);
    // Accepting and refusing must agree first. An input that both sides refuse has nothing more to
    // compare.
    ASSERT_EQ(parsed.has_value(), expected["ok"].get<bool>());
    if (!parsed) continue;
    EXPECT_EQ(parsed->serialized_path(), expected["path"].get<std::string>());
    EXPECT_EQ(parsed->query.has_value(), expected["hasQuery"].get<bool>());
    if (parsed->query) {
      EXPECT_EQ(*parsed->query, expected["query"].get<std::string>());
    }
    // Node reports an absent host or port as an empty string, so the optionals are mapped to that
    // before comparing.
    EXPECT_EQ(parsed->host.value_or(""), expected["host"].get<std::string>());
    EXPECT_EQ(parsed->port ? std::to_string(*parsed->port) : "",
              expected["port"].get<std::string>());
  }
}

// The userinfo set runs from "[" to "^"; the path keeps "^" as it is.
TEST(SigningUrl, UserInfoEncodesTheCaret) {
  // The brackets stand before the "@", so they are escaped as part of the user name and not read
  // as an IPv6 host. The same "^" appears in the user name, the password and the path to show the
  // two sets side by side.
  auto url = parse("wss://u^[]|:p^@h/a^");
  ASSERT_TRUE(url);
  EXPECT_EQ(href(*url), "wss://u%5E%5B%5D%7C:p%5E@h/a^");
}

TEST(SigningUrl, ConnectFormsOfHostAndPort) {
  auto v6 = parse("wss://[::1]/x");
  ASSERT_TRUE(v6);
  // The parsed host keeps its brackets; only this form drops them.
  EXPECT_EQ(v6->host_for_connect(), "::1");
  EXPECT_EQ(v6->port_or_default(), 443);
  auto plain = parse("ws://h:80/x");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->port);  // the default port is not kept
  EXPECT_EQ(plain->port_or_default(), 80);
  EXPECT_EQ(plain->path_and_query(), "/x");
}

}  // namespace
}  // namespace kav::url
