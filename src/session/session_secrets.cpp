#include "session/session_secrets.h"

#include <algorithm>
#include <utility>

#include <openssl/crypto.h>

#include "core/text/json.h"

namespace kav::session {

namespace {

// The replaced or removed token's bytes do not linger in freed memory.
void cleanse(std::string& token) {
  // OPENSSL_cleanse is used because a compiler may remove a plain memset on memory that is not
  // read again.
  if (!token.empty()) OPENSSL_cleanse(token.data(), token.size());
}

}  // namespace

// The limits are inclusive: a 512-byte token is stored, a 513-byte one refused. A refusal leaves
// an earlier token for the same id in place.
Status stash_session_secret(app::SessionSecrets& secrets, std::string session_id,
                            std::string token) {
  if (session_id.size() > max_secret_session_id_bytes || token.empty() ||
      token.size() > max_secret_token_bytes) {
    cleanse(token);
    return fail("invalid");
  }
  std::lock_guard lock(secrets.mutex);
  auto found = secrets.tokens.find(session_id);
  if (found != secrets.tokens.end()) {
    // Done before the assignment, which may free the old buffer.
    cleanse(found->second);
    found->second = std::move(token);
  } else {
    secrets.tokens.emplace(std::move(session_id), std::move(token));
  }
  return {};
}

// Returns a copy made under the lock, so a later replacement cannot change it; wiping that copy is
// up to the caller.
std::optional<std::string> session_secret(app::SessionSecrets& secrets,
                                          std::string_view session_id) {
  std::lock_guard lock(secrets.mutex);
  auto found = secrets.tokens.find(session_id);
  if (found == secrets.tokens.end()) return std::nullopt;
  return found->second;
}

void forget_session_secret(app::SessionSecrets& secrets, std::string_view session_id) {
  std::lock_guard lock(secrets.mutex);
  auto found = secrets.tokens.find(session_id);
  if (found == secrets.tokens.end()) return;
  // Must come before erase, which frees the string.
  cleanse(found->second);
  secrets.tokens.erase(found);
}

void add_session_secret_command_rows(app::CommandTable& table) {
  // Arguments of these rows are secrets: nothing here logs them.
  table.add({"stash_session_secret", app::RunsOn::ui_thread,
             [](const app::CommandCall& call) -> app::Outcome {
               auto secrets = call.state<app::SessionSecrets>("secrets");
               if (!secrets) return app::failure(secrets);
               auto id = call.text("sessionId");
               if (!id) return app::failure(id);
               auto token = call.text("token");
               if (!token) return app::failure(token);
               auto stored = stash_session_secret(**secrets, std::move(*id), std::move(*token));
               if (!stored) return app::Outcome::error(stored.error().text());
               return app::Outcome::null();
             },
             nullptr});
  table.add({"session_secret", app::RunsOn::ui_thread,
             [](const app::CommandCall& call) -> app::Outcome {
               auto secrets = call.state<app::SessionSecrets>("secrets");
               if (!secrets) return app::failure(secrets);
               auto id = call.text("sessionId");
               if (!id) return app::failure(id);
               auto token = session_secret(**secrets, *id);
               // An unknown id is answered with null, not with an error.
               if (!token) return app::Outcome::null();
               json::Writer out;
               out.string(*token);
               // Wipes the copy session_secret returned, once it is written into the answer.
               cleanse(*token);
               return app::Outcome::json(out.take());
             },
             nullptr});
  table.add({"forget_session_secret", app::RunsOn::ui_thread,
             [](const app::CommandCall& call) -> app::Outcome {
               auto secrets = call.state<app::SessionSecrets>("secrets");
               if (!secrets) return app::failure(secrets);
               auto id = call.text("sessionId");
               if (!id) return app::failure(id);
               // Answers null whether or not a token was stored.
               forget_session_secret(**secrets, *id);
               return app::Outcome::null();
             },
             nullptr});
}

}  // namespace kav::session
