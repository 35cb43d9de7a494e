#pragma once

// The session secret store: a per-session token that the web UI keeps in the
// agent process and reads back. Tokens live only in memory and are never logged; the
// limits are counted in UTF-8 bytes and checked only when storing.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch.h"
#include "app/managed_states.h"
#include "core/error.h"

namespace kav::session {

inline constexpr std::size_t max_secret_session_id_bytes = 64;
inline constexpr std::size_t max_secret_token_bytes = 512;

// "invalid" for a session id over 64 bytes or a token that is empty or over 512 bytes.
Status stash_session_secret(app::SessionSecrets& secrets, std::string session_id,
                            std::string token);
std::optional<std::string> session_secret(app::SessionSecrets& secrets,
                                          std::string_view session_id);
void forget_session_secret(app::SessionSecrets& secrets, std::string_view session_id);

// stash_session_secret, session_secret and forget_session_secret: UI-thread commands.
void add_session_secret_command_rows(app::CommandTable& table);

}  // namespace kav::session
