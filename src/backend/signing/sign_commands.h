#pragma once

#include "app/dispatch.h"

namespace kav::backend {

// sign_request (method, url, body) and sign_socket_auth (event, token): signatures for the
// page's own requests and socket authentications, answered on the UI thread.
void add_signing_command_rows(app::CommandTable& table);

}  // namespace kav::backend
