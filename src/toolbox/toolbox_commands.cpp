/*
 * Connects the toolbox functions to the command table, one row per command. A handler reads its
 * arguments from the call, answers app::failure for the first one it can't get, then runs the
 * function and wraps the value as JSON or the error's text as an error. Rows marked ui_thread
 * answer directly; rows marked task are coroutines, which await the network or hand a conversion
 * to the blocking pool. All the services come from one shared, constant object, built beforehand
 * by one of the two factory functions.
 */
#include "toolbox/toolbox_commands.h"

#include <memory>

#include "core/async/runtime.h"
#include "core/env.h"
#include "core/net/tls_context.h"
#include "core/text/json.h"
#include "platform/system/downloads_folder.h"
#include "platform/system/files.h"
#include "toolbox/path_text.h"
#include "toolbox/save_to_downloads.h"

namespace kav::toolbox {

namespace {

using app::CommandCall;
using app::Outcome;
using boost::asio::awaitable;

// Writes the text as a JSON string, quotes and escapes included, since Outcome::json takes
// finished JSON and not plain text.
Outcome json_text(std::string_view text) {
  json::Writer out;
  out.string(text);
  return Outcome::json(out.take());
}

Outcome save_answer(const ToolboxServices& services, std::string_view name,
                    std::string_view base64) {
  // The folder is asked for at each save, not once at the start, so the answer is the one valid at
  // that moment.
  auto saved = save_file_to_downloads(name, base64, services.downloads_folder());
  if (!saved) return Outcome::error(saved.error().text());
  return json_text(path_text(*saved));
}

Outcome text_answer(const Result<std::string>& result) {
  if (!result) return Outcome::error(result.error().text());
  return json_text(*result);
}

// A conversion as one job of the blocking pool. The job never throws out: a failure of its
// own (memory, most likely) becomes the answer. The job holds the whole input, so it is
// moved all the way to the pool thread, never copied. Jobs and callbacks are named before
// they are awaited: g++ 12 destroys temporaries of a co_await expression twice.
template <class Job>
awaitable<Outcome> blocking_conversion(Job job) {
  // Mutable, so that the job can move its input out while it runs. That makes it good for a single
  // run: a second one would find the input gone.
  auto guarded = [job = std::move(job)]() mutable -> Result<std::string> {
    try {
      return job();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  };
  Result<std::string> result = co_await runtime().blocking().run(std::move(guarded));
  co_return text_answer(result);
}

}  // namespace

ToolboxServices default_toolbox_services() {
  ToolboxServices services;
  // The downloads folder and the WhatsApp host are stored as functions and called per command,
  // whereas the PDF programs are looked up once, here, and kept as a value.
  services.downloads_folder = platform::downloads_folder;
  services.pdf_programs = system_pdf_programs();
  services.wa_host = wa_host_services;
  return services;
}

// Starts from the defaults and replaces only what the environment names; a variable that is unset
// or blank leaves its default in place. The extra roots are not part of the returned services:
// they are set in the TLS layer directly, so this call has an effect beyond its return value.
ToolboxServices automation_toolbox_services() {
  ToolboxServices services = default_toolbox_services();
  if (auto url = env::non_blank("KAV_E2E_SPEEDTEST_URL")) services.speed_test.base_url = *url;
  if (auto url = env::non_blank("KAV_E2E_TRANSLATE_URL")) services.translation.base_url = *url;
  if (auto roots = env::non_blank("KAV_E2E_ROOTS")) {
    if (auto pem = platform::read_whole_file(*roots)) (void)tls::set_extra_roots(*pem);
  }
  return services;
}

void add_toolbox_command_rows(app::CommandTable& table, ToolboxServices services) {
  // Each handler that needs the services captures this pointer, so they live as long as the last
  // row that uses them. They are constant because handlers on the UI thread and jobs on pool
  // threads read them without a lock.
  auto shared = std::make_shared<const ToolboxServices>(std::move(services));

  table.add({"save_to_downloads", app::RunsOn::ui_thread, [shared](const CommandCall& call) {
               auto name = call.text("name");
               if (!name) return app::failure(name);
               auto base64 = call.text("base64");
               if (!base64) return app::failure(base64);
               return save_answer(*shared, *name, *base64);
             }});

  table.add({"wa_save_file", app::RunsOn::ui_thread, [shared](const CommandCall& call) {
               auto name = call.text("name");
               if (!name) return app::failure(name);
               auto base64 = call.text("base64");
               if (!base64) return app::failure(base64);
               // Checked before anything is written; apart from this test the command saves just
               // as save_to_downloads does.
               if (!is_wa_spreadsheet_name(*name)) return Outcome::error("invalid file");
               return save_answer(*shared, *name, *base64);
             }});

  table.add({"pdf_capabilities", app::RunsOn::ui_thread, [shared](const CommandCall&) {
               return Outcome::json(pdf_capabilities_json(shared->pdf_programs));
             }});

  // Task rows leave the direct handler null and give a coroutine instead. The coroutine reaches
  // `shared` through the stored lambda and `call` by reference, so the row and the call must both
  // live until it ends.
  table.add({"html_to_pdf", app::RunsOn::task, nullptr,
             [shared](const CommandCall& call) -> awaitable<Outcome> {
               auto url = call.text("url");
               if (!url) co_return app::failure(url);
               auto landscape = call.flag("landscape");
               if (!landscape) co_return app::failure(landscape);
               // The address is checked here, so a bad one is answered without taking up a pool
               // thread.
               auto page = page_url(*url);
               if (!page) co_return Outcome::error(page.error().text());
               // The job owns the page and the flag and shares the services, so it needs nothing
               // from this coroutine's frame while it runs on the pool.
               auto job = [shared, page = std::move(*page), landscape = *landscape] {
                 return html_to_pdf(shared->pdf_programs, page, landscape, shared->pdf);
               };
               co_return co_await blocking_conversion(std::move(job));
             }});

  table.add({"ghostscript_pdf", app::RunsOn::task, nullptr,
             [shared](const CommandCall& call) -> awaitable<Outcome> {
               // The document is taken from the call and then moved from one owner to the next,
               // down to the converter; a plain capture of `data` in the job below would add a
               // full copy.
               auto data = call.take_text("data");
               if (!data) co_return app::failure(data);
               auto mode = call.text("mode");
               if (!mode) co_return app::failure(mode);
               auto job = [shared, data = std::move(*data), mode = std::move(*mode)]() mutable {
                 return ghostscript_pdf(shared->pdf_programs, std::move(data), mode, shared->pdf);
               };
               co_return co_await blocking_conversion(std::move(job));
             }});

  table.add({"office_to_pdf", app::RunsOn::task, nullptr,
             [shared](const CommandCall& call) -> awaitable<Outcome> {
               auto data = call.take_text("data");
               if (!data) co_return app::failure(data);
               auto name = call.text("name");
               if (!name) co_return app::failure(name);
               // Mutable for the move of `data` into the converter; the name is only read.
               auto job = [shared, data = std::move(*data), name = std::move(*name)]() mutable {
                 return office_to_pdf(shared->pdf_programs, std::move(data), name, shared->pdf);
               };
               co_return co_await blocking_conversion(std::move(job));
             }});

  table.add({"speedtest_run", app::RunsOn::task, nullptr,
             [shared](const CommandCall& call) -> awaitable<Outcome> {
               auto state = call.state<app::SpeedTestState>("state");
               if (!state) co_return app::failure(state);
               // The sink keeps its own copy of the handle, so it doesn't depend on the call. The
               // result of emit is dropped: a progress event that can't be delivered doesn't end
               // the test.
               platform::AppHandle app = call.app();
               const ProgressSink sink = [app](const SpeedTestProgress& progress) {
                 (void)app.emit("speedtest-progress", progress_json(progress));
               };
               // The settings are passed by value, so each run works on its own copy of the shared
               // ones.
               auto result = co_await run_speed_test(**state, sink, shared->speed_test);
               if (!result) co_return Outcome::error(result.error().text());
               co_return Outcome::json(result_json(*result));
             }});

  table.add({"speedtest_cancel", app::RunsOn::ui_thread, [](const CommandCall& call) {
               // Only raises the flag and answers at once. The running test sees it at its next
               // probe or tick, and it is speedtest_run that then answers "cancelled". Without a
               // running test the flag has no effect, as the next run clears it at its start.
               auto state = call.state<app::SpeedTestState>("state");
               if (!state) return app::failure(state);
               (*state)->cancel->store(true);
               return Outcome::null();
             }});

  table.add({"translate_text", app::RunsOn::task, nullptr,
             [shared](const CommandCall& call) -> awaitable<Outcome> {
               auto text = call.text("text");
               if (!text) co_return app::failure(text);
               auto from = call.text("from");
               if (!from) co_return app::failure(from);
               auto to = call.text("to");
               if (!to) co_return app::failure(to);
               // Has no need of the blocking pool: the translation is awaited like the speed test,
               // and its result goes through the same text_answer as a conversion.
               co_return text_answer(co_await translate_text(std::move(*text), std::move(*from),
                                                             std::move(*to), shared->translation));
             }});

  table.add({"wa_start", app::RunsOn::ui_thread, [shared](const CommandCall& call) {
               auto host = call.state<app::WaHost>("host");
               if (!host) return app::failure(host);
               auto started = wa_start(*host, shared->wa_host(call.app()));
               if (!started) return Outcome::error(started.error().text());
               // Two kinds of "no" stay apart: a failed start has become an error above, while
               // false is a normal answer.
               return Outcome::json(*started ? "true" : "false");
             }});

  table.add({"wa_send", app::RunsOn::ui_thread, [shared](const CommandCall& call) {
               auto host = call.state<app::WaHost>("host");
               if (!host) return app::failure(host);
               auto line = call.text("line");
               if (!line) return app::failure(line);
               // The host services are built anew for each call from that call's app handle, as in
               // wa_start; success carries no data, so the answer is null.
               auto sent = wa_send(*host, shared->wa_host(call.app()), *line);
               if (!sent) return Outcome::error(sent.error().text());
               return Outcome::null();
             }});
}

}  // namespace kav::toolbox
