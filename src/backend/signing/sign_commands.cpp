#include "backend/signing/sign_commands.h"

#include "backend/signing/app_sign.h"

namespace kav::backend {

void add_signing_command_rows(app::CommandTable& table) {
  table.add({"sign_request", app::RunsOn::ui_thread,
             [](const app::CommandCall& call) -> app::Outcome {
               auto method = call.text("method");
               if (!method) return app::failure(method);
               auto url = call.text("url");
               if (!url) return app::failure(url);
               auto body = call.optional_text("body");
               if (!body) return app::failure(body);
               const auto signature =
                   sign_app_request(*method, signing_path(*url), sha256_hex(body->value_or("")));
               return app::Outcome::json(signature_json(signature));
             },
             nullptr});
  table.add({"sign_socket_auth", app::RunsOn::ui_thread,
             [](const app::CommandCall& call) -> app::Outcome {
               auto event = call.text("event");
               if (!event) return app::failure(event);
               auto token = call.text("token");
               if (!token) return app::failure(token);
               const auto signature = sign_app_request("SOCKET", *event, sha256_hex(*token));
               return app::Outcome::json(signature_json(signature));
             },
             nullptr});
}

}  // namespace kav::backend
