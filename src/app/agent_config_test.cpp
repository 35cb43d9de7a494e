#include "app/agent_config.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "build_info.h"
#include "support/env_testing.h"
#include "support/temp_dir_testing.h"

namespace kav::app {
namespace {

namespace fs = std::filesystem;
using kav::testing::TempDir;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists. Binary mode keeps the comparison byte for byte.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before the code under test reads it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

bool is_fingerprint(const std::string& text) {
  return std::regex_match(text, std::regex("[0-9a-f]{64}"));
}

// Computes the expected digest on its own path, so an error in the tested hashing or hex output
// cannot cancel itself out.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) {
    constexpr char digits[] = "0123456789abcdef";
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The roaming data folder points into a fresh temporary folder and the configured
// values come from the built-in ones unless a test sets them.
class AgentConfigTest : public ::testing::Test {
 protected:
  AgentConfigTest() {
    env_.set("APPDATA", dir_.path().string()).unset("KAV_BACKEND_URL").unset("KAV_ORG_SLUG");
    file_ = dir_.path() / "KavVoda" / "agent-config.json";
  }

  // Reads the variables at call time, so a test can change env_ right up to the call.
  PersistedAgentConfig load() {
    return load_agent_config(configured_backend_url(), configured_organization_slug());
  }

  // All six fields are set and the fingerprint is long enough to be kept. With an already
  // normalised URL other than the development one, a load leaves this record as it is.
  static PersistedAgentConfig registered(std::string url) {
    return {std::move(url), "acme", std::string(64, 'a'), "K-1", "D-1", "secret-token"};
  }

  // Members are destroyed in reverse order, so env_ goes before the folder its APPDATA value
  // points into.
  TempDir dir_;
  kav::env::ScopedEnv env_;
  fs::path file_;
};

TEST(AgentConfigPathTest, FirstSetVariableThenKavVoda) {
  kav::env::ScopedEnv env;
  env.set("APPDATA", "/roam").set("XDG_CONFIG_HOME", "/xdg").set("HOME", "/home/u");
  EXPECT_EQ(agent_config_path(), fs::path("/roam/KavVoda/agent-config.json"));
  // A variable that is set but empty still wins over the next one, which gives a relative path.
  // Only unsetting it moves on to XDG_CONFIG_HOME.
  env.set("APPDATA", "");
  EXPECT_EQ(agent_config_path(), fs::path("KavVoda/agent-config.json"));
  env.unset("APPDATA");
  EXPECT_EQ(agent_config_path(), fs::path("/xdg/KavVoda/agent-config.json"));
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(agent_config_path(), fs::path("/home/u/.config/KavVoda/agent-config.json"));
  env.unset("HOME");
  EXPECT_EQ(agent_config_path(), fs::path("./KavVoda/agent-config.json"));
}

TEST_F(AgentConfigTest, ConfiguredValuesFromEnvironmentUntrimmed) {
  EXPECT_EQ(configured_backend_url(), build::default_backend_url);
  EXPECT_EQ(configured_organization_slug(), "quillan-support");
  env_.set("KAV_BACKEND_URL", " backend.example/ ").set("KAV_ORG_SLUG", " other ");
  EXPECT_EQ(configured_backend_url(), " backend.example/ ");
  EXPECT_EQ(configured_organization_slug(), " other ");
  // An ideographic space and a tab count as blank, and the single byte FF is not UTF-8; both lead
  // back to the built-in values.
  env_.set("KAV_BACKEND_URL", "\u3000\t").set("KAV_ORG_SLUG", "\xff");
  EXPECT_EQ(configured_backend_url(), build::default_backend_url);
  EXPECT_EQ(configured_organization_slug(), "quillan-support");
}

struct NormalizeCase {
  std::string url;
  std::string fallback;
  std::string expected;
};

TEST(AgentConfigUrlTest, NormalizeBackendUrl) {
  // The fallback is treated more lightly than the URL: it is neither trimmed nor given a scheme. "
  // fallback.example/ /" loses just its last slash and keeps both spaces and the inner slash. A
  // URL of " / " is trimmed to "/" and then emptied, so it counts as missing.
  const NormalizeCase cases[] = {
      {"backend.example", "f", "https://backend.example"},
      {"  backend.example/ \t", "f", "https://backend.example"},
      {"\u00a0backend.example//\u3000", "f", "https://backend.example"},
      {"https://backend.example/", "f", "https://backend.example"},
      {"http://backend.example/api//", "f", "http://backend.example/api"},
      {"HTTPS://host", "f", "https://HTTPS://host"},
      {"https://", "f", "https://https:"},
      {"ftp://host", "f", "https://ftp://host"},
      {"localhost:8080/", "f", "http://localhost:8080"},
      {"localhostile.example", "f", "http://localhostile.example"},
      {"127.0.0.1:47800", "f", "http://127.0.0.1:47800"},
      {"127.0.0.10", "f", "http://127.0.0.10"},
      {"", "https://fallback.example//", "https://fallback.example"},
      {" / ", " fallback.example/ /", " fallback.example/ "},
      {"///", "fallback.example", "fallback.example"},
      {"", "", ""},
  };
  for (const NormalizeCase& c : cases) {
    EXPECT_EQ(normalize_backend_url(c.url, c.fallback), c.expected) << "url '" << c.url << "'";
  }
}

TEST(AgentConfigFormatTest, FileTextInFieldOrderWithNulls) {
  // Mixes set and unset optional fields, so that both the string and the null form are covered.
  PersistedAgentConfig config{"https://b.example", "acme", "f1", std::nullopt, "D-1", std::nullopt};
  EXPECT_EQ(agent_config_text(config),
            "{\n"
            "  \"backend_url\": \"https://b.example\",\n"
            "  \"organization_slug\": \"acme\",\n"
            "  \"hardware_fingerprint\": \"f1\",\n"
            "  \"kav_id\": null,\n"
            "  \"device_id\": \"D-1\",\n"
            "  \"device_token\": null\n"
            "}");
  // The round trip ties writer and parser together: a key renamed in only one of them fails here.
  EXPECT_EQ(parse_agent_config(agent_config_text(config)), config);
}

struct ParseCase {
  const char* what;
  std::string text;
  bool valid;
};

TEST(AgentConfigFormatTest, StrictReading) {
  // The three required keys without braces, so that a case can append further keys before closing
  // the object.
  const std::string body =
      R"("backend_url":"u","organization_slug":"s","hardware_fingerprint":"f")";
  // Strictness applies to known keys: "extra" may appear twice, "backend_url" or "kav_id" may not.
  // In the array form the count must be exactly six, even when the last values would be null. The
  // invalid byte sits in an ordinary literal between raw ones, because raw literals do not process
  // escapes.
  const ParseCase cases[] = {
      {"keys in any order",
       R"({"hardware_fingerprint":"f","kav_id":"k","organization_slug":"s","backend_url":"u"})",
       true},
      {"unknown keys ignored", "{" + body + R"(,"extra":[1,{"x":2}],"extra":3})", true},
      {"optional keys null", "{" + body + R"(,"kav_id":null,"device_id":null,"device_token":null})",
       true},
      {"blank around", " \t\r\n{" + body + "}\r\n\t ", true},
      {"array of six", R"(["u","s","f",null,"d",null])", true},
      {"repeated known key", "{" + body + R"(,"backend_url":"v"})", false},
      {"repeated optional key", "{" + body + R"(,"kav_id":null,"kav_id":"k"})", false},
      {"missing required key", R"({"backend_url":"u","organization_slug":"s"})", false},
      {"required null",
       R"({"backend_url":null,"organization_slug":"s","hardware_fingerprint":"f"})", false},
      {"wrong type", "{" + body + R"(,"device_token":5})", false},
      {"array of five", R"(["u","s","f",null,null])", false},
      {"array of seven", R"(["u","s","f",null,null,null,null])", false},
      {"text after the brace", "{" + body + "}x", false},
      {"second document", "{" + body + "}{}", false},
      {"byte-order mark", "\xEF\xBB\xBF{" + body + "}", false},
      {"form feed before", "\f{" + body + "}", false},
      {"invalid UTF-8",
       R"({"backend_url":"u)"
       "\xff"
       R"(","organization_slug":"s","hardware_fingerprint":"f"})",
       false},
      {"not an object", R"("u")", false},
      {"empty", "", false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = parse_agent_config(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << (parsed ? "" : parsed.error().long_form());
  }
  // Array elements are assigned by position, so the fifth one must arrive in device_id and not in
  // a neighbouring field.
  auto from_array = parse_agent_config(R"(["u","s","f",null,"d",null])");
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(*from_array, (PersistedAgentConfig{"u", "s", "f", std::nullopt, "d", std::nullopt}));
}

TEST_F(AgentConfigTest, NoFileWritesFreshRecordVerbatimAndOwnerOnly) {
  env_.set("KAV_BACKEND_URL", "backend.example/").set("KAV_ORG_SLUG", "acme");
  PersistedAgentConfig config = load();
  // The trailing slash and the absent scheme survive: a fresh record is not normalised in the load
  // that creates it.
  EXPECT_EQ(config.backend_url, "backend.example/");
  EXPECT_EQ(config.organization_slug, "acme");
  EXPECT_TRUE(is_fingerprint(config.hardware_fingerprint)) << config.hardware_fingerprint;
  EXPECT_EQ(config.kav_id, std::nullopt);
  EXPECT_EQ(config.device_id, std::nullopt);
  EXPECT_EQ(config.device_token, std::nullopt);
  EXPECT_EQ(read_text(file_), agent_config_text(config));
  EXPECT_EQ(mode_of(file_), 0600U);
  EXPECT_EQ(mode_of(file_.parent_path()), 0700U);
}

TEST_F(AgentConfigTest, InvalidFileIsReplacedByFreshRecord) {
  // The four texts have a stray byte at the end, a byte-order mark, only their first half, or
  // nothing at all. The valid text names another backend and organisation, so the checks below
  // would notice if any of it were salvaged.
  const std::string valid = agent_config_text(registered("https://b.example"));
  for (const std::string& text :
       {valid + "x", "\xEF\xBB\xBF" + valid, valid.substr(0, valid.size() / 2), std::string()}) {
    write_text(file_, text);
    PersistedAgentConfig config = load();
    EXPECT_EQ(config.backend_url, build::default_backend_url);
    EXPECT_EQ(config.organization_slug, "quillan-support");
    EXPECT_TRUE(is_fingerprint(config.hardware_fingerprint));
    EXPECT_EQ(config.device_token, std::nullopt);
    EXPECT_EQ(read_text(file_), agent_config_text(config));
  }
}

struct StoredUrlCase {
  std::string stored;
  std::string expected;
};

TEST_F(AgentConfigTest, StoredUrlIsNormalisedAndSaved) {
  // Only the row with an empty stored URL falls back to this value, and it then loses both
  // slashes.
  env_.set("KAV_BACKEND_URL", "https://configured.example//");
  const StoredUrlCase cases[] = {
      {"  backend.example/ ", "https://backend.example"},
      {"localhost:3000/", "http://localhost:3000"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"HTTPS://host", "https://HTTPS://host"},
      {"", "https://configured.example"},
  };
  for (const StoredUrlCase& c : cases) {
    SCOPED_TRACE(c.stored);
    write_text(file_, agent_config_text(registered(c.stored)));
    // Differs from the stored record in the URL alone, so the test also shows that normalising
    // keeps the registration identifiers.
    PersistedAgentConfig expected = registered(c.expected);
    EXPECT_EQ(load(), expected);
    EXPECT_EQ(read_text(file_), agent_config_text(expected));
  }
}

TEST_F(AgentConfigTest, ShortFingerprintIsRecomputed) {
  PersistedAgentConfig stored = registered("https://b.example");
  // One byte below the minimum of 16.
  stored.hardware_fingerprint = std::string(15, 'x');
  write_text(file_, agent_config_text(stored));
  PersistedAgentConfig loaded = load();
  EXPECT_TRUE(is_fingerprint(loaded.hardware_fingerprint));
  EXPECT_EQ(read_text(file_), agent_config_text(loaded));

  // Eight characters but sixteen bytes: the length test counts bytes, and text that is not hex is
  // left alone.
  stored.hardware_fingerprint = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // 16 bytes
  write_text(file_, agent_config_text(stored));
  EXPECT_EQ(load(), stored);
}

TEST_F(AgentConfigTest, DevelopmentBackendIsResetUnlessConfigured) {
  const std::string dev = build::dev_backend_url;
  // The three spellings must all normalise to the development URL, since the comparison is made
  // after normalising.
  for (const std::string& stored_url : {dev, dev + "/", std::string("127.0.0.1:47800")}) {
    SCOPED_TRACE(stored_url);
    write_text(file_, agent_config_text(registered(stored_url)));
    PersistedAgentConfig loaded = load();
    // The slug and fingerprint stay; the three identifiers are dropped together with the backend
    // they were stored with.
    PersistedAgentConfig expected{build::default_backend_url,
                                  "acme",
                                  std::string(64, 'a'),
                                  std::nullopt,
                                  std::nullopt,
                                  std::nullopt};
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(read_text(file_), agent_config_text(expected));
  }

  // The reset target is the configured URL verbatim.
  env_.set("KAV_BACKEND_URL", "other.example/");
  write_text(file_, agent_config_text(registered(dev)));
  EXPECT_EQ(load().backend_url, "other.example/");

  // With the development backend configured, the same record has to come through untouched,
  // identifiers included, and the file must keep its text.
  env_.set("KAV_BACKEND_URL", dev);
  const std::string kept = agent_config_text(registered(dev));
  write_text(file_, kept);
  EXPECT_EQ(load(), registered(dev));
  EXPECT_EQ(read_text(file_), kept);
}

TEST_F(AgentConfigTest, StoredSlugIsNeverReplaced) {
  // The configured slug only goes into fresh records, so a differing value must not reach a stored
  // one.
  env_.set("KAV_ORG_SLUG", "other-org");
  write_text(file_, agent_config_text(registered("https://b.example")));
  EXPECT_EQ(load().organization_slug, "acme");
}

TEST_F(AgentConfigTest, ValidUnchangedFileIsNotRewritten) {
  // Compact, reordered, with an unknown key and as an array: a rewrite would change it.
  const std::string texts[] = {
      R"({"device_token":"t","x":1,"hardware_fingerprint":"0123456789abcdef","organization_slug":"s","backend_url":"https://b.example"})",
      R"(["https://b.example","s","0123456789abcdef",null,"d","t"])",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    write_text(file_, text);
    // A save renames a new file over the old one, which changes the inode. Comparing inodes
    // therefore catches a rewrite even if it produced the same bytes. The fingerprint in both
    // texts has exactly 16 characters, the shortest that is kept.
    struct stat before {};
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    PersistedAgentConfig loaded = load();
    EXPECT_EQ(loaded.backend_url, "https://b.example");
    EXPECT_EQ(loaded.device_token, "t");
    EXPECT_EQ(read_text(file_), text);
    struct stat after {};
    ASSERT_EQ(::stat(file_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

TEST_F(AgentConfigTest, SaveReplacesAndTightensPermissions) {
  write_text(file_, "old");
  // Loosened on purpose, so the strict modes checked below can only come from the save and not
  // from the way the test made the file.
  fs::permissions(file_, fs::perms(0644));
  fs::permissions(file_.parent_path(), fs::perms(0755));
  PersistedAgentConfig config = registered("https://b.example");
  ASSERT_TRUE(save_agent_config(config).has_value());
  EXPECT_EQ(read_text(file_), agent_config_text(config));
  EXPECT_EQ(mode_of(file_), 0600U);
  EXPECT_EQ(mode_of(file_.parent_path()), 0700U);
  // Nothing but the file itself is left in the folder.
  auto entries = std::distance(fs::directory_iterator(file_.parent_path()), {});
  // A leftover temporary file would make this two.
  EXPECT_EQ(entries, 1);
}

TEST_F(AgentConfigTest, SaveCreatesMissingParents) {
  // None of these folders exist yet, so the save has to create three levels, KavVoda among them.
  env_.set("APPDATA", (dir_.path() / "a" / "b").string());
  ASSERT_TRUE(save_agent_config(registered("u")).has_value());
  EXPECT_TRUE(fs::is_regular_file(dir_.path() / "a" / "b" / "KavVoda" / "agent-config.json"));
}

TEST_F(AgentConfigTest, SaveErrorIsTheOsError) {
  write_text(dir_.path() / "plain-file", "");
  // The data folder is a regular file here, so no folder can be made beneath it, whatever rights
  // the test runs with.
  env_.set("APPDATA", (dir_.path() / "plain-file").string());
  auto saved = save_agent_config(registered("u"));
  ASSERT_FALSE(saved.has_value());
  // Fixes the form of the message but not the number, which depends on the call that fails.
  EXPECT_TRUE(std::regex_match(saved.error().text(), std::regex(".+ \\(os error [0-9]+\\)")))
      << saved.error().text();
  // The load still answers a fresh record.
  EXPECT_TRUE(is_fingerprint(load().hardware_fingerprint));
}

// Runs a save in a child whose files may not grow beyond a few bytes, so the write of
// the new content fails part-way: either the child is killed there (as by a crash) or
// the write reports the failure. Answers the child's wait status.
int save_in_limited_child(const PersistedAgentConfig& config, bool survive) {
  pid_t pid = fork();
  if (pid == 0) {
    // Soft and hard limit are both 16 bytes, far less than the text being saved. The limit is set
    // after the fork, so it binds the child alone.
    rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    // By default, exceeding the limit kills the process with SIGXFSZ. With the signal ignored, the
    // write returns EFBIG instead, which is error 27 on Linux.
    if (survive) signal(SIGXFSZ, SIG_IGN);
    auto saved = save_agent_config(config);
    // _exit skips exit handlers and does not flush output buffers copied from the parent, which
    // would otherwise print twice. The status is 0 for a save that succeeded, 3 for the expected
    // error and 4 for a different one.
    _exit(saved.has_value()
              ? 0
              : (saved.error().text().find("(os error 27)") != std::string::npos ? 3 : 4));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(AgentConfigTest, FailedOrInterruptedSaveKeepsTheOldFile) {
  const std::string old_text = agent_config_text(registered("https://old.example"));
  write_text(file_, old_text);
  PersistedAgentConfig next = registered("https://new.example");

  // The killed child had no chance to clean up, so this half checks the old content only and says
  // nothing about other files in the folder.
  int killed = save_in_limited_child(next, /*survive=*/false);
  ASSERT_TRUE(WIFSIGNALED(killed));
  EXPECT_EQ(WTERMSIG(killed), SIGXFSZ);
  EXPECT_EQ(read_text(file_), old_text);

  // Clears the folder so that the count at the end judges the second child alone.
  for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
    if (entry.path() != file_) fs::remove(entry.path());  // what the crash left behind
  }
  // This child lives on after the failed write, so it is expected both to report the error and to
  // remove its temporary file.
  int failed = save_in_limited_child(next, /*survive=*/true);
  ASSERT_TRUE(WIFEXITED(failed));
  EXPECT_EQ(WEXITSTATUS(failed), 3) << "the error is the OS's EFBIG";
  EXPECT_EQ(read_text(file_), old_text);
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), {}), 1)
      << "the temporary file is removed";
}

struct FingerprintCase {
  const char* what;
  std::optional<std::string> machine_id;  // nullopt: no file
  std::optional<std::string> computer_name;
  std::optional<std::string> processor;
  std::string hashed_after_arch;  // the bytes after host name, OS name and architecture
  bool uses_random;
};

TEST(FingerprintTest, InputsInOrder) {
  // The scripted random source: all bits set, so the version and variant bits show.
  std::string uuid(16, '\xff');
  // With all random bits set, byte 6 keeps its low half and gets version 4 (4F), and byte 8 keeps
  // its low six bits and gets the variant (BF).
  uuid[6] = '\x4f';
  uuid[8] = '\xbf';
  // The machine id is trimmed, while the computer and processor names go in as they are, hence the
  // two spaces inside " PC  CPU ". An unreadable computer name also drops the processor, leaving
  // just the UUID.
  const FingerprintCase cases[] = {
      {"machine id trimmed", "\u00a0 0123abcd\n", "PC", "CPU", "0123abcd", false},
      {"empty machine id still ends the input", "", "PC", "CPU", "", false},
      {"blank machine id", " \n", std::nullopt, std::nullopt, "", false},
      {"machine id not UTF-8", "id\xff", "PC", "CPU", "PCCPU" + uuid, true},
      {"no machine id", std::nullopt, " PC ", " CPU ", " PC  CPU " + uuid, true},
      {"processor only with computer name", std::nullopt, std::nullopt, "CPU", uuid, true},
      {"computer name not UTF-8", std::nullopt, "\xff", "CPU", uuid, true},
  };
  TempDir dir;
  for (const FingerprintCase& c : cases) {
    SCOPED_TRACE(c.what);
    kav::env::ScopedEnv env;
    env.unset("COMPUTERNAME").unset("PROCESSOR_IDENTIFIER").set("HOSTNAME", "host-1");
    if (c.computer_name) env.set("COMPUTERNAME", *c.computer_name);
    if (c.processor) env.set("PROCESSOR_IDENTIFIER", *c.processor);
    FingerprintSources sources;
    sources.machine_id_file = dir.path() / "machine-id";
    // This file is never created, so the host name of the machine running the tests cannot slip
    // into the digest.
    sources.hostname_file = dir.path() / "hostname";
    // Removes what the previous case wrote; otherwise a case without a machine id would find one.
    fs::remove(sources.machine_id_file);
    if (c.machine_id) write_text(sources.machine_id_file, *c.machine_id);
    int random_calls = 0;
    // The counter shows that random bytes are requested once when the machine id is missing and
    // not at all when it is present.
    sources.random_bytes = [&random_calls](std::span<std::uint8_t> out) {
      ++random_calls;
      std::fill(out.begin(), out.end(), 0xff);
    };
    // The host name is COMPUTERNAME when that is valid, else HOSTNAME.
    std::string host = c.computer_name && *c.computer_name != "\xff" ? *c.computer_name : "host-1";
    // The order of the parts matters as much as their values, because they are joined without
    // separators.
    std::string expected =
        sha256_hex(host + build::os_name + build::arch_name + c.hashed_after_arch);
    EXPECT_EQ(compute_hardware_fingerprint(sources), expected);
    EXPECT_EQ(random_calls, c.uses_random ? 1 : 0);
  }
}

TEST(FingerprintTest, WithoutMachineIdEachComputationDiffers) {
  TempDir dir;
  // random_bytes stays empty, so this is the test that runs the operating system's random source.
  // The other inputs are the same in both calls, so only the UUID can make the results differ.
  FingerprintSources sources;
  sources.machine_id_file = dir.path() / "absent";
  std::string first = compute_hardware_fingerprint(sources);
  std::string second = compute_hardware_fingerprint(sources);
  EXPECT_TRUE(is_fingerprint(first)) << first;
  EXPECT_TRUE(is_fingerprint(second)) << second;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace kav::app
