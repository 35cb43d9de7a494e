// The web-view shell on GTK 3 and WebKitGTK 4.1.
//
// The command bridge: a script message handler with reply that exists only in a script
// world of its own ("kav-bridge"). A user script in that world, injected only into the
// top frame of pages of our own origin, relays calls from the page (DOM events on the
// page's document, which no other origin can reach) to the handler and the answers back.
// So neither a remote page nor a remote frame inside our page can reach a command, and
// each view has its own user content manager, which tells which window called. Raw
// bytes cannot travel in a reply: they are parked under a one-time random token that
// the page fetches from our own scheme.
//
// GTK and WebKit are used on the UI thread only; work from other threads arrives
// through idle callbacks on the default main context.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/handoff.h"
#include "core/log.h"
#include "core/text/json.h"
#include "platform/webview/bridge_message.h"
#include "platform/webview/shell_backend.h"
#include "platform/webview/shell_log.h"

namespace kav::platform {

namespace {

// The scheme name, the origin and the prefix spell the same address in three forms and must change
// together. The scheme is registered with WebKit, the origin is compared with page addresses and
// Origin headers, and the prefix, with its closing slash, builds start addresses and the user
// script's allow list.
constexpr const char* scheme = "app";
constexpr std::string_view own_origin = "app://localhost";
constexpr std::string_view own_prefix = "app://localhost/";
constexpr const char* bridge_world = "kav-bridge";
// The same name is written out in two more places: messageHandlers.kav in the bridge script and
// the "::kav" detail of the signal connected in create_window. If one of them differs, calls no
// longer reach on_bridge_message.
constexpr const char* bridge_handler = "kav";
// on_scheme_request takes everything after this prefix as the token, so the closing slash belongs
// to it: a request path of "/__kav/bytes/ab12" yields the token "ab12".
constexpr std::string_view bytes_path = "/__kav/bytes/";

// Relays calls and answers between the page and the handler; runs in the bridge world.
constexpr const char* bridge_script = R"JS((() => {
  const handler = window.webkit.messageHandlers.kav;
  document.addEventListener('kav-ipc-hello', () => document.dispatchEvent(new CustomEvent('kav-ipc-here')));
  document.addEventListener('kav-ipc-call', (event) => {
    const text = String(event.detail);
    let id;
    try { id = JSON.parse(text).id; } catch (e) { return; }
    if (typeof id !== 'number') return;
    const answer = (reply) => document.dispatchEvent(new CustomEvent('kav-ipc-answer', {
      detail: '{"id":' + id + ',"answer":' +
              (typeof reply === 'string' ? reply : '{"err":"the shell did not answer"}') + '}'
    }));
    handler.postMessage(text).then(answer, (e) => answer(JSON.stringify({err: String(e && e.message || e)})));
  });
})();)JS";

auto logger() {
  return log::get(shell_log::webview_target);
}

// Our origin with a path, or with an empty one ("app://localhost", "app://localhost?x").
bool is_own_uri(const char* uri) {
  // A view that has not loaded anything yet has a null address, which counts as foreign.
  if (!uri) return false;
  const std::string_view text(uri);
  return text.starts_with(own_origin) &&
         (text.size() == own_origin.size() ||
          std::string_view("/?#").find(text[own_origin.size()]) != std::string_view::npos);
}

// Decodes in a single pass: "%2F" gives 2 * 16 + 15 = 47, which is '/', while "%2541" becomes
// "%41" and is not decoded again. A '%' without two hex digits after it, as in "100%" or "%zz", is
// kept as it stands.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]);
      int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step then passes the '%'.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Joins four 32-bit random values, each padded to eight hex digits, so a token has 32 characters
// and up to 128 random bits. Hex digits need no escaping in a URL path.
std::string random_token() {
  std::random_device device;
  std::string out;
  for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", device());
  return out;
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Needs no null check, since unique_ptr calls its deleter only for a pointer that is not null.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// Runs a closure once on the UI thread.
void post_to_ui(std::function<void()> work) {
  // GLib carries only a plain pointer, so the closure moves to the heap. It belongs to GLib from
  // the release below until the destroy callback takes it back into a unique_ptr.
  auto box = std::make_unique<std::function<void()>>(std::move(work));
  handoff::handed_over(box.get());
  // The default priority is used instead of the lower idle one, so that posted work does not wait
  // behind redrawing. Closures of equal priority run in the order in which they were posted.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        handoff::Visit visit(data);
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes the closure run only once. GLib then calls the destroy
        // callback, which frees the closure and everything it captured; other code here posts
        // empty closures just for that effect.
        return G_SOURCE_REMOVE;
      },
      box.release(),
      [](gpointer data) {
        handoff::taken_over(data);
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
      });
}

// Raw-bytes answers waiting for their page to fetch them.
class BytesStore {
 public:
  // Keeps the bytes together with the window label they are meant for and returns the token that
  // take asks for. Must run on the UI thread, because the map has no lock.
  std::string park(std::string label, std::vector<std::uint8_t> bytes) {
    std::string token = random_token();
    entries_[token] = Entry{std::move(label), std::move(bytes)};
    return token;
  }
  // Hands the bytes out once: a match removes the entry, so a second call with the same token
  // finds nothing. With a wrong label the result is also empty, but the entry stays for the window
  // it belongs to.
  std::optional<std::vector<std::uint8_t>> take(const std::string& token, std::string_view label) {
    auto it = entries_.find(token);
    if (it == entries_.end() || it->second.label != label) return std::nullopt;
    std::vector<std::uint8_t> bytes = std::move(it->second.bytes);
    entries_.erase(it);
    return bytes;
  }
  // Forgets whatever is still parked for one window. It is called when a new page is committed
  // there and when the window is destroyed, as the page that was to fetch the bytes is then gone.
  void drop(std::string_view label) {
    std::erase_if(entries_, [&](const auto& e) { return e.second.label == label; });
  }

 private:
  struct Entry {
    std::string label;
    std::vector<std::uint8_t> bytes;
  };
  std::map<std::string, Entry> entries_;  // UI thread only
};

// The pending reply of one bridge call. The WebKit objects are touched on the UI thread
// only: the answer and the final release both travel there.
class ReplySink : public AnswerSink {
 public:
  // Must be built on the UI thread, inside the message handler: the handle takes its own
  // references to the reply and the context, which lets the answer come after the handler has
  // returned.
  ReplySink(WebKitScriptMessageReply* reply, JSCContext* context, std::string label,
            std::shared_ptr<BytesStore> store)
      : handle_(std::make_shared<Handle>(reply, context)),
        label_(std::move(label)),
        store_(std::move(store)) {}

  ~ReplySink() override {
    // Reached with a handle only if no answer was given. The empty closure carries the reference
    // to the UI thread and drops it there. It is moved, not copied, so nothing stays behind on the
    // current thread.
    if (handle_) post_to_ui([handle = std::move(handle_)] {});
  }

  void deliver(Answer answer) override {
    // Taking the handle out of the member marks the call as answered: a second deliver finds null
    // and returns without effect, and the destructor has nothing left to release.
    std::shared_ptr<Handle> handle = std::move(handle_);
    if (!handle) return;
    // The closure captures the label and the store but not this, because the sink may be destroyed
    // before the UI thread gets to it. It is mutable so that the bytes can be moved out of the
    // answer.
    post_to_ui([handle, answer = std::move(answer), label = label_, store = store_]() mutable {
      std::string envelope;
      switch (answer.kind) {
        case Answer::Kind::json:
          // The text is inserted unquoted, so it must already be valid JSON: "5" gives {"ok":5},
          // while an empty text would give an envelope that the page cannot parse.
          envelope = R"({"ok":)" + answer.text + "}";
          break;
        case Answer::Kind::error: {
          json::Writer w;
          // An error text is free text, so the writer quotes and escapes it; a quotation mark in
          // the message would otherwise break the envelope.
          w.begin_object().key("err").string(answer.text).end_object();
          envelope = w.take();
          break;
        }
        case Answer::Kind::bytes: {
          json::Writer w;
          // Parking happens inside the closure because the store may be used on the UI thread
          // only. The page gets just the token, as {"bytes":"<token>"}, and fetches the content
          // itself.
          w.begin_object()
              .key("bytes")
              .string(store->park(label, std::move(answer.bytes)))
              .end_object();
          envelope = w.take();
          break;
        }
      }
      // The value is created in the context the call came from. It is a string holding JSON, which
      // the bridge script needs: it turns a reply of another type into an error.
      GPtr<JSCValue> value(jsc_value_new_string(handle->context, envelope.c_str()));
      webkit_script_message_reply_return_value(handle->reply, value.get());
    });
  }

 private:
  // Holds one reference each to the reply and the context. The reply is not a GObject and has its
  // own ref and unref functions, so GPtr cannot hold it. Copying is disabled because a copy would
  // release both a second time.
  struct Handle {
    Handle(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~Handle() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  std::shared_ptr<Handle> handle_;
  std::string label_;
  std::shared_ptr<BytesStore> store_;
};

class LinuxShell;

// The state of one window, whose address is the user data of the signal handlers connected in
// create_window. It therefore has to stay at one place in memory and outlive those connections;
// on_window_destroy takes care of both. The view belongs to the window that contains it, while the
// content manager is held by a reference of its own.
struct ViewEntry {
  LinuxShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK as a toplevel
  WebKitWebView* view = nullptr;
  GPtr<WebKitUserContentManager> content;
};

// WebKit opens a remote inspector on our page for WEBKIT_INSPECTOR_SERVER and for
// WEBKIT_INSPECTOR_HTTP_SERVER, even when automation is not allowed, and from the
// inspector the page's bridge reaches every command: a normal run drops every variable
// of that family, known or not.
void clear_inspector_variables() {
  // Names are collected first and removed afterwards, because unsetenv changes the very array that
  // the loop walks through.
  std::vector<std::string> names;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("WEBKIT_INSPECTOR")) continue;
    // Keeps the part before '=': "WEBKIT_INSPECTOR_SERVER=x" gives "WEBKIT_INSPECTOR_SERVER".
    // unsetenv accepts no name that contains '='.
    names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

class LinuxShell : public ShellBackend {
 public:
  explicit LinuxShell(NativeShellOptions options) : options_(options) {}

  // Must be called on the thread that later calls run, since that thread is recorded here as the
  // UI thread. The events object is kept as a plain pointer and has to outlive the shell.
  Status init(const AppContext& context, ShellEvents& events) override {
    // Normally done by prepare_shell_environment before any thread exists; a backend made
    // without it still never opens an inspector port.
    if (!options_.automation) clear_inspector_variables();
    if (!gtk_init_check(nullptr, nullptr)) {
      return fail("cannot open the display (is DISPLAY set?)");
    }
    events_ = &events;
    ui_thread_ = std::this_thread::get_id();
    app_name_ = "kav-connect";
    version_ = context.package_info.version;

    web_context_.reset(webkit_web_context_new());
    if (!web_context_) return fail("cannot create the web context");
    // Registered before a window can exist, because the first page already loads through this
    // scheme. The callback gets this as its data, so the shell must not move or go away while the
    // context is in use.
    webkit_web_context_register_uri_scheme(web_context_.get(), scheme,
                                           &LinuxShell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
    // Without this, WebKit would treat our pages as an insecure origin and withhold the features
    // it limits to secure contexts.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    // Lets fetch requests use the scheme under the usual CORS rules; the page collects its parked
    // bytes that way.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_.get(), TRUE);
      g_signal_connect(web_context_.get(), "automation-started",
                       G_CALLBACK(&LinuxShell::on_automation_started), this);
    }
    return {};
  }

  int run() override {
    // Posted instead of called directly, so that on_ready runs inside the main loop. A call to
    // quit from there then has a running loop to end.
    post_to_ui([this] { events_->on_ready(); });
    gtk_main();
    return exit_code_;
  }

  void quit(int code) override {
    // Stored before the loop ends, as run returns this value once gtk_main comes back.
    exit_code_ = code;
    gtk_main_quit();
  }

  void post(std::function<void()> work) override { post_to_ui(std::move(work)); }

  bool on_ui_thread() const override { return std::this_thread::get_id() == ui_thread_; }

  Status create_window(const WindowConfig& config, const std::optional<Image>& icon) override {
    // The entry lives on the heap, so the pointer given to the signal handlers stays valid when
    // the owning unique_ptr moves into the map further down.
    auto entry = std::make_unique<ViewEntry>();
    entry->shell = this;
    entry->label = config.label;
    entry->content.reset(webkit_user_content_manager_new());
    WebKitUserContentManager* content = entry->content.get();
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens.
    g_signal_connect(content, "script-message-with-reply-received::kav",
                     G_CALLBACK(&LinuxShell::on_bridge_message), entry.get());
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, bridge_handler, bridge_world)) {
      return fail("cannot register the command bridge");
    }
    const std::string allow = std::string(own_prefix) + "*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new_for_world(
        bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager holds its own reference to the script, so ours can go at once.
    webkit_user_script_unref(script);

    // Automation drives the main window only, and WebKit does not copy a user content
    // manager into a view it creates itself: so the view is ours, marked for it.
    const bool automated = options_.automation && config.label == "main";
    // These properties are passed at construction because WebKit does not let the context, the
    // content manager or the automation flag be changed on a finished view.
    GtkWidget* view_widget = GTK_WIDGET(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager", content,
        "is-controlled-by-automation", automated ? TRUE : FALSE, nullptr));
    WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifndef NDEBUG
    // This setting also decides whether toggle_devtools works later: window_action reads it back
    // and refuses when it is off.
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    entry->view = view;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    entry->window = window;
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width),
                                static_cast<int>(config.height));
    // One limit is enough to set the hints, and the missing one becomes 1: a minimum width of 800
    // alone gives 800 x 1, which leaves the height practically free.
    if (config.min_width || config.min_height) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(config.min_width.value_or(1));
      hints.min_height = static_cast<int>(config.min_height.value_or(1));
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar);
    // The pixel buffer must hold exactly four bytes per pixel, since the pixbuf reads by width and
    // height: a 64 x 64 icon needs 16384 bytes. The product is computed in size_t to avoid a
    // 32-bit overflow. An icon that does not fit is skipped and the window opens without it.
    if (icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
      // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to that copy, so
      // neither the caller's image nor our reference has to last.
      GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
      GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
          bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
          static_cast<int>(icon->height), static_cast<int>(icon->width * 4)));
      g_bytes_unref(bytes);
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());
    }
    // The window takes over the new widget's floating reference here and owns the view from then
    // on.
    gtk_container_add(GTK_CONTAINER(window), view_widget);

    g_signal_connect(view, "decide-policy", G_CALLBACK(&LinuxShell::on_decide_policy), entry.get());
    g_signal_connect(view, "permission-request", G_CALLBACK(&LinuxShell::on_permission_request),
                     entry.get());
    g_signal_connect(view, "create", G_CALLBACK(&LinuxShell::on_create), entry.get());
    g_signal_connect(view, "close", G_CALLBACK(&LinuxShell::on_view_close), entry.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(&LinuxShell::on_load_changed), entry.get());
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(&LinuxShell::on_web_process_terminated), entry.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&LinuxShell::on_window_destroy), entry.get());

    std::string url =
        is_own_uri(config.url.c_str())
            ? config.url
            : std::string(own_prefix) +
                  std::string(
                      std::string_view(config.url).substr(config.url.starts_with('/') ? 1 : 0));
    // Stored before the load starts, because on_scheme_request looks the view up in this map and
    // refuses a request from a view it does not find. The local entry pointer is null after this
    // line, so the code below uses window and view.
    views_[config.label] = std::move(entry);
    webkit_web_view_load_uri(view, url.c_str());

    if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    if (config.visible) {
      gtk_widget_show_all(window);
      if (config.focus) gtk_window_present(GTK_WINDOW(window));
    } else {
      // A hidden window still gets its view marked as visible. Presenting the window later, as
      // set_focus does, shows only the window itself and would otherwise leave it empty.
      gtk_widget_show(view_widget);
    }
    return {};
  }

  Status window_action(std::string_view label, WindowAction action) override {
    ViewEntry* entry = find(label);
    if (!entry) return fail(fmt::format("window not found: {}", label));
    GtkWindow* window = GTK_WINDOW(entry->window);
    switch (action) {
      case WindowAction::close:
        // Asks as the window manager's close button would, through a delete event, whereas the
        // destroy action removes the window directly. Both lead to on_window_destroy, which takes
        // the entry out of the map.
        gtk_window_close(window);
        break;
      case WindowAction::destroy:
        gtk_widget_destroy(entry->window);
        break;
      case WindowAction::show:
        gtk_widget_show_all(entry->window);
        break;
      case WindowAction::set_focus:
        gtk_window_present(window);
        break;
      case WindowAction::unminimize:
        gtk_window_deiconify(window);
        break;
      case WindowAction::toggle_maximize:
        if (gtk_window_is_maximized(window)) {
          gtk_window_unmaximize(window);
        } else {
          gtk_window_maximize(window);
        }
        break;
      case WindowAction::enter_fullscreen:
        gtk_window_fullscreen(window);
        break;
      case WindowAction::leave_fullscreen:
        gtk_window_unfullscreen(window);
        break;
      case WindowAction::toggle_devtools: {
        WebKitSettings* settings = webkit_web_view_get_settings(entry->view);
        if (!webkit_settings_get_enable_developer_extras(settings)) {
          return fail("the developer tools are not part of this build");
        }
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(entry->view);
        // The inspector has a web view of its own only while it is open, so this tells which way
        // to toggle.
        if (webkit_web_inspector_get_web_view(inspector)) {
          webkit_web_inspector_close(inspector);
        } else {
          webkit_web_inspector_show(inspector);
        }
        break;
      }
    }
    return {};
  }

  // Reports sizes and positions in device pixels. GTK counts in logical pixels, so the values are
  // multiplied by the scale factor: an 800 x 600 window at scale 2 is reported as 1600 x 1200.
  std::optional<WindowInfo> window_info(std::string_view label) const override {
    const ViewEntry* entry = find(label);
    if (!entry) return std::nullopt;
    GtkWindow* window = GTK_WINDOW(entry->window);
    WindowInfo info;
    const char* title = gtk_window_get_title(window);
    info.title = title ? title : "";
    info.visible = gtk_widget_get_visible(entry->window);
    info.focused = gtk_window_is_active(window);
    info.maximized = gtk_window_is_maximized(window);
    // The GDK window exists only once the window has been realized. Before that, the minimized and
    // fullscreen states and the positions keep their defaults.
    if (GdkWindow* gdk = gtk_widget_get_window(entry->window)) {
      GdkWindowState state = gdk_window_get_state(gdk);
      info.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      info.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      int scale = gtk_widget_get_scale_factor(entry->window);
      info.outer_x = frame.x * scale;
      info.outer_y = frame.y * scale;
      info.outer_width = static_cast<std::uint32_t>(frame.width * scale);
      info.outer_height = static_cast<std::uint32_t>(frame.height * scale);
      int x = 0;
      int y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      info.inner_x = x * scale;
      info.inner_y = y * scale;
    }
    int scale = gtk_widget_get_scale_factor(entry->window);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    info.inner_width = static_cast<std::uint32_t>(width * scale);
    info.inner_height = static_cast<std::uint32_t>(height * scale);
    // With no frame size known, the inner size stands in for the outer one, so that callers do not
    // get an outer size of zero beside a real inner one.
    if (info.outer_width == 0) {
      info.outer_width = info.inner_width;
      info.outer_height = info.inner_height;
    }
    info.scale_factor = scale;
    info.decorated = gtk_window_get_decorated(window);
    info.resizable = gtk_window_get_resizable(window);
    gboolean dark = FALSE;
    // This is the application's preference for a dark variant; the name of the chosen theme is not
    // looked at.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    info.dark_theme = dark;
    return info;
  }

  // Pushes a message into the page by running a script there. Success means that the script was
  // handed to WebKit, not that the page received it: no callback is given, so a script error goes
  // unnoticed.
  Status deliver(std::string_view label, std::uint64_t channel_id,
                 const std::string& json_text) override {
    ViewEntry* entry = find(label);
    if (!entry) return fail(fmt::format("window not found: {}", label));
    // The script runs in whatever page the view shows, so channel data is handed over only while
    // that page is ours.
    if (!is_own_uri(webkit_web_view_get_uri(entry->view))) {
      return fail("the window does not show the application's own page");
    }
    json::Writer literal;
    // Quoting the JSON text once more makes it a JavaScript string literal: {"a":1} becomes
    // "{\"a\":1}". The page thus receives text to parse, and the content cannot run as code.
    literal.string(json_text);
    // The && guard makes the script do nothing in a page that has not set up its receiver yet; the
    // message is then lost.
    std::string script = fmt::format("window.__KAV_IPC__ && window.__KAV_IPC__.deliver({}, {});",
                                     channel_id, literal.text());
    webkit_web_view_evaluate_javascript(entry->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  }

  // Asks the loaded library, so the result can differ from the version the program was built
  // against.
  std::string version() const override {
    return fmt::format("WebKitGTK {}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
  }

 private:
  // Returns null for an unknown label. The map's transparent comparison allows the lookup with a
  // string_view, without building a string.
  ViewEntry* find(std::string_view label) const {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.get();
  }

  // Entries are stored with their view already set, so a null view matches none of them and gives
  // null.
  ViewEntry* find_view(WebKitWebView* view) const {
    for (const auto& [label, entry] : views_) {
      if (entry->view == view) return entry.get();
    }
    return nullptr;
  }

  static void finish_error(WebKitURISchemeRequest* request, GQuark domain, int code,
                           const std::string& text) {
    std::unique_ptr<GError, GErrorFree> error(g_error_new_literal(domain, code, text.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
  }

  static void finish(WebKitURISchemeRequest* request, const std::vector<std::uint8_t>& body,
                     const std::string& media_type) {
    // Copies the body, because WebKit reads the stream after this function has returned and the
    // caller's vector may be gone by then. The stream holds its own reference to the copy.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_content_type(response.get(), media_type.c_str());
    // fetch() sees the media type only through the headers.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", media_type.c_str());
    // The response takes over the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // Serves every request for our scheme, either from the parked answers or through
  // on_asset_request. Each path through it must finish the request exactly once, with a response
  // or an error, or the page would wait for it.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<LinuxShell*>(data);
    ViewEntry* entry = self->find_view(webkit_uri_scheme_request_get_web_view(request));
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!entry || !is_own_uri(uri)) {
      finish_error(request, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not an application page");
      return;
    }
    // Decoding comes before the prefix test and the asset lookup, so both see the plain path:
    // "/a%20b.html" arrives as "/a b.html".
    std::string path = percent_decode(webkit_uri_scheme_request_get_path(request));
    if (path.empty()) path = "/";  // "app://localhost": the page at the root
    if (path.starts_with(bytes_path)) {
      // Only our own page may collect a parked answer; a foreign frame's request carries
      // its own origin.
      SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
      const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
      std::optional<std::vector<std::uint8_t>> bytes;
      // A request without an Origin header is let through to the store, where the token and the
      // label of the requesting window must still match.
      if (!origin || std::string_view(origin) == own_origin) {
        bytes = self->bytes_->take(path.substr(bytes_path.size()), entry->label);
      }
      // An unknown token, one already used, another window's token and a foreign origin all get
      // the same answer.
      if (!bytes) {
        finish_error(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such answer");
        return;
      }
      finish(request, *bytes, "application/octet-stream");
      return;
    }
    std::optional<ServedAsset> asset = self->events_->on_asset_request(path);
    if (!asset) {
      finish_error(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      return;
    }
    finish(request, asset->body, asset->media_type);
  }

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* entry = static_cast<ViewEntry*>(data);
    LinuxShell* self = entry->shell;
    // Rejects the page's promise and returns TRUE to tell WebKit that the message was handled. The
    // bridge script turns the rejection into an {"err": ...} answer, so the page still hears back.
    auto refuse = [&](const char* text) {
      webkit_script_message_reply_return_error_message(reply, text);
      return TRUE;
    };
    // The bridge world lives only in our own pages; the view's page is checked as well,
    // so a message can never be taken for one from our content when it is not.
    if (!is_own_uri(webkit_web_view_get_uri(entry->view))) {
      logger()->warn("bridge call refused: window {} does not show the application's page",
                     entry->label);
      return refuse("the bridge serves only the application's own pages");
    }
    if (!jsc_value_is_string(value)) return refuse("malformed bridge message");
    std::unique_ptr<char, GFree> text(jsc_value_to_string(value));
    Result<BridgeMessage> message = read_bridge_message(text.get());
    // The body now lives in the message alone.
    text.reset();
    if (!message) return refuse("malformed bridge message");
    // The label comes from the entry bound to this view's content manager, never from the message,
    // so a page cannot speak for another window. The sink keeps the reply alive after this handler
    // returns TRUE, and the answer may follow later from another thread.
    auto sink = std::make_shared<ReplySink>(reply, jsc_value_get_context(value), entry->label,
                                            self->bytes_);
    self->events_->on_call(entry->label, std::move(message->command), std::move(message->args),
                           Responder(std::move(sink)));
    return TRUE;
  }

  // Returning TRUE means that the decision was made here; FALSE leaves it to WebKit.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* entry = static_cast<ViewEntry*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Windows are opened through the shell's own command only.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Checked at the response, when redirects have been followed, so it is the final address
      // that counts. Frames and other resources inside a page are not held to our origin here.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
        const char* uri =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (!is_own_uri(uri)) {
          logger()->warn("refused to show {} in window {}", uri ? uri : "", entry->label);
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
    }
    return FALSE;
  }

  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                        gpointer data) {
    auto* entry = static_cast<ViewEntry*>(data);
    // Only our own content may be granted anything; any other page gets WebKit's default.
    if (!is_own_uri(webkit_web_view_get_uri(view))) return FALSE;
    // One request can cover several devices: a call for sound and picture yields both microphone
    // and camera, and each is asked about separately.
    std::vector<PermissionKind> kinds;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      if (webkit_user_media_permission_is_for_display_device(media)) {
        kinds.push_back(PermissionKind::display_capture);
      } else {
        if (webkit_user_media_permission_is_for_audio_device(media)) {
          kinds.push_back(PermissionKind::microphone);
        }
        if (webkit_user_media_permission_is_for_video_device(media)) {
          kinds.push_back(PermissionKind::camera);
        }
      }
    } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
      kinds.push_back(PermissionKind::geolocation);
    } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
      kinds.push_back(PermissionKind::notifications);
    } else if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
      kinds.push_back(PermissionKind::pointer_lock);
    } else if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) {
      kinds.push_back(PermissionKind::media_key_system);
    } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
      kinds.push_back(PermissionKind::clipboard_read);
    }
    // A request type not listed above is still put to the events object, under the general kind;
    // an empty list would count as fully allowed in the loop below.
    if (kinds.empty()) kinds.push_back(PermissionKind::other);
    bool all_allowed = true;
    for (PermissionKind kind : kinds) {
      PermissionAnswer answer = entry->shell->events_->on_permission_request(entry->label, kind);
      if (answer == PermissionAnswer::deny) {
        // A single refusal denies the whole request and ends the questions, since WebKit cannot
        // grant just one of the devices. With microphone allowed and camera denied, the page gets
        // neither.
        webkit_permission_request_deny(request);
        return TRUE;
      }
      // Allowing needs a yes for every kind. If one answer is neither allow nor deny, the request
      // falls through to the web view's default.
      all_allowed = all_allowed && answer == PermissionAnswer::allow;
    }
    if (all_allowed) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
    return FALSE;  // the web view's own handling
  }

  // Returning no widget refuses the new view, so a page cannot open a window by script.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
  }

  // Runs when the page closes itself. Destroying the window leads into on_window_destroy, which
  // removes the entry.
  static void on_view_close(WebKitWebView*, gpointer data) {
    gtk_widget_destroy(static_cast<ViewEntry*>(data)->window);
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* entry = static_cast<ViewEntry*>(data);
    // At the commit the new page has replaced the old one, and answers parked for the old one can
    // no longer be collected. They are dropped before on_page_loaded, so whatever that call causes
    // to be parked is kept.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    entry->shell->bytes_->drop(entry->label);
    entry->shell->events_->on_page_loaded(entry->label);
  }

  // Only records the event: the window and its entry stay, and the page is not reloaded here.
  static gboolean on_web_process_terminated(WebKitWebView*,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
    logger()->error("the web process of window {} ended ({})", static_cast<ViewEntry*>(data)->label,
                    static_cast<int>(reason));
    return FALSE;
  }

  // Every way of closing a window ends here. The order matters: drop the parked answers, take the
  // entry out of the map, report the loss, disconnect the handlers, and free the entry last.
  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* entry = static_cast<ViewEntry*>(data);
    LinuxShell* self = entry->shell;
    std::string label = entry->label;
    self->bytes_->drop(label);
    auto it = self->views_.find(label);
    if (it == self->views_.end()) return;
    std::unique_ptr<ViewEntry> owned = std::move(it->second);
    // Removed before the event is sent, so that code called from on_window_destroyed no longer
    // finds this window under its label.
    self->views_.erase(it);
    self->events_->on_window_destroyed(label);
    // Signal handlers of the view still point at the entry until GTK is done with it.
    g_signal_handlers_disconnect_by_data(owned->view, owned.get());
    g_signal_handlers_disconnect_by_data(owned->content.get(), owned.get());
    // The entry is freed in a later turn of the main loop, because callers further up the stack,
    // such as on_view_close or window_action, were working with it when the destruction began. A
    // shared_ptr is needed since std::function requires a closure that can be copied.
    post_to_ui([keep = std::shared_ptr<ViewEntry>(std::move(owned))] {});
  }

  // Tells the automation client the application's name and version, then connects the signal
  // through which the session asks for a view to drive.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<LinuxShell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->app_name_.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(self->version_.major),
                                        static_cast<guint64>(self->version_.minor),
                                        static_cast<guint64>(self->version_.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&LinuxShell::on_create_web_view), self);
  }

  // Hands out the existing main view instead of making one. It was built with the automation flag
  // in create_window, which WebKit requires of a view returned here. Without a main window the
  // result is null.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<LinuxShell*>(data);
    ViewEntry* main = self->find("main");
    return main ? main->view : nullptr;
  }

  NativeShellOptions options_;
  // Not owned; null until init has run.
  ShellEvents* events_ = nullptr;
  std::thread::id ui_thread_;
  int exit_code_ = 0;
  std::string app_name_;
  SemanticVersion version_;
  GPtr<WebKitWebContext> web_context_;
  // Shared because a pending ReplySink, or a closure it has posted, may outlive the shell and
  // still needs the store.
  std::shared_ptr<BytesStore> bytes_ = std::make_shared<BytesStore>();
  std::map<std::string, std::unique_ptr<ViewEntry>, std::less<>> views_;
};

}  // namespace

std::unique_ptr<ShellBackend> make_native_shell_backend(NativeShellOptions options) {
  return std::make_unique<LinuxShell>(options);
}

// Call this before the first thread starts: unsetenv is not thread-safe when another thread reads
// the environment. With automation enabled the variables are left alone, both here and in init.
void prepare_shell_environment(const NativeShellOptions& options) {
  if (!options.automation) clear_inspector_variables();
}

}  // namespace kav::platform
