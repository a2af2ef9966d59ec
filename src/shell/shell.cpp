#include "shell/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "context/ui_assets.h"
#include "platform/platform.h"
#include "shell/asset_stream.h"

namespace qfh {

namespace {

// ---- the loop thread -----------------------------------------------------------------

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "shell task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "shell task failed\n");
  }
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Runs `task` on the loop thread: at once when called there, else queued.
void on_loop(std::function<void()> task) {
  g_main_context_invoke_full(g_main_context_default(), G_PRIORITY_DEFAULT, run_task,
                             new std::function<void()>(std::move(task)), drop_task);
}

struct Shell;

class ShellHandle final : public AppHandle {
 public:
  explicit ShellHandle(Shell* shell) : shell_(shell) {}
  Result<std::filesystem::path> app_data_dir() const override { return shell_app_data_dir(); }
  void show_main_window() override;
  void focus_main_window() override;
  void request_exit(int code) override;

 private:
  Shell* shell_;
};

struct Shell {
  AppContext context;
  ShellHooks hooks;
  AppHandleRef handle;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GdkPixbuf* icon = nullptr;
  int exit_code = 0;
  bool quitting = false;
  // Counts the documents the view has committed; a reply goes only to the
  // document that made the call.
  unsigned page = 0;
  // Calls of documents that are gone. Kept unanswered: a released reply would
  // still settle the old document's promise and run its code on.
  std::vector<WebKitScriptMessageReply*> orphaned{};
};

void ShellHandle::show_main_window() {
  Shell* shell = shell_;
  on_loop([shell] {
    if (!shell->window) return;
    gtk_widget_show(shell->window);
    // Unmapped from outside (the widget still counts as shown): map it again.
    GdkWindow* native = gtk_widget_get_window(shell->window);
    if (native && !gdk_window_is_viewable(native)) gdk_window_show(native);
  });
}

void ShellHandle::focus_main_window() {
  Shell* shell = shell_;
  on_loop([shell] {
    if (shell->window) gtk_window_present_with_time(GTK_WINDOW(shell->window), GDK_CURRENT_TIME);
  });
}

void ShellHandle::request_exit(int code) {
  Shell* shell = shell_;
  on_loop([shell, code] {
    shell->exit_code = code;
    if (!shell->quitting) {
      shell->quitting = true;
      if (gtk_main_level() > 0) gtk_main_quit();
    }
  });
}

bool is_embedded_uri(const char* uri) {
  return uri && std::string_view(uri).starts_with(std::string(kUiOrigin) + "/");
}

// ---- content --------------------------------------------------------------------------

void finish_request(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
                    const char* content_type) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string key = path ? path : "";
  std::optional<BrotliReader> reader;
  try {
    reader = shell->context.assets.open(key);
  } catch (...) {
    reader.reset();
  }
  if (!reader) {
    finish_request(request, g_memory_input_stream_new(), 0, 404, "text/plain");
    return;
  }
  // Decoded as WebKit reads it; the plain length is not known before (-1).
  const std::string type(ui_content_type(key));
  finish_request(request, asset_input_stream(std::move(*reader)), -1, 200, type.c_str());
}

// ---- built-in commands ------------------------------------------------------------------

Result<double> number_arg(const json& args, std::string_view command, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    if (it != args.end() && it->is_number()) return it->get<double>();
    if (it != args.end()) {
      return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                  "`: invalid type: " + it->dump() + ", expected a number");
    }
  }
  return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command " +
              std::string(command) + " missing required key " + std::string(key));
}

// The built-ins this shell provides; nullopt when the key is granted but not provided.
std::optional<Result<json>> run_builtin(Shell& shell, const std::string& cmd, const json& args) {
  GtkWindow* window = GTK_WINDOW(shell.window);
  if (cmd == "plugin:window|inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    const int scale = gtk_widget_get_scale_factor(shell.window);
    return Result<json>(json{{"height", height * scale}, {"width", width * scale}});
  }
  if (cmd == "plugin:window|scale_factor") {
    return Result<json>(json(gtk_widget_get_scale_factor(shell.window)));
  }
  if (cmd == "plugin:window|set_size") {
    auto width = number_arg(args, cmd, "width");
    if (!width) return Result<json>(fail(width.error()));
    auto height = number_arg(args, cmd, "height");
    if (!height) return Result<json>(fail(height.error()));
    const auto clamp = [](double v) { return static_cast<int>(std::min(std::max(v, 1.0), 100000.0)); };
    gtk_window_resize(window, clamp(*width), clamp(*height));
    return Result<json>(json(nullptr));
  }
  if (cmd == "plugin:app|name") return Result<json>(json(shell.context.package.name));
  if (cmd == "plugin:app|version") return Result<json>(json(shell.context.package.version.text()));
  if (cmd == "plugin:app|identifier") return Result<json>(json(shell.context.settings.identifier));
  return std::nullopt;
}

// ---- the bridge ---------------------------------------------------------------------------

// The page's pending call; answered once, on the loop thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  unsigned page;
};

Responder page_responder(Shell& shell, WebKitScriptMessageReply* reply, JSCContext* js) {
  auto pending = std::make_shared<PendingReply>(PendingReply{webkit_script_message_reply_ref(reply),
                                                             JSC_CONTEXT(g_object_ref(js)), shell.page});
  Shell* owner = &shell;
  return Responder([pending, owner](bool ok, std::string text) {
    on_loop([pending, owner, ok, text = std::move(text)] {
      if (pending->page != owner->page) {
        // The calling document is gone (reloaded, replaced): its reply is lost.
        owner->orphaned.push_back(pending->reply);
        g_object_unref(pending->js);
        return;
      }
      if (ok) {
        JSCValue* value = jsc_value_new_string(pending->js, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(pending->reply, text.c_str());
      }
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->js);
    });
  });
}

void handle_message(Shell& shell, JSCValue* value, const Responder& responder) {
  if (!jsc_value_is_string(value)) {
    responder.reject(std::string(kInvalidCommandMessage));
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  const std::string text = raw ? raw : "";
  g_free(raw);
  auto message = parse_bridge_message(text);
  if (!message) {
    responder.reject(message.error());
    return;
  }
  // Only the embedded page of window "main" reaches any command.
  const bool local = is_embedded_uri(webkit_web_view_get_uri(shell.view));
  const std::string& cmd = message->cmd;
  if (cmd.starts_with("plugin:")) {
    auto allowed = check_plugin_command(*shell.context.grants, cmd, "main", local);
    if (!allowed) {
      responder.reject(allowed.error());
      return;
    }
    auto result = run_builtin(shell, cmd, message->args);
    if (!result) {
      responder.reject(not_found_text(cmd));
    } else if (*result) {
      responder.resolve(**result);
    } else {
      responder.reject(result->error());
    }
    return;
  }
  if (!local) {
    responder.reject("Command " + cmd + " not allowed by ACL");
    return;
  }
  if (!shell.hooks.handler(Invocation{cmd, std::move(message->args), shell.handle, responder})) {
    responder.reject(not_found_text(cmd));
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  const Responder responder = page_responder(shell, reply, jsc_value_get_context(value));
  try {
    handle_message(shell, value, responder);
  } catch (const std::exception& e) {
    responder.reject(e.what());
  } catch (...) {
    responder.reject("command failed");
  }
  return TRUE;
}

// ---- window and navigation -------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A new window never opens here; an https address goes to the browser.
    if (uri && std::string_view(uri).starts_with("https://")) (void)platform::open_in_browser(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_embedded_uri(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Shell*>(data)->page;
}

// SIGTERM, taken on the loop thread: the loop ends with 0 and the web view goes as
// at every end. It is no window event: the hook is not told, so nothing is written
// on the way out.
gboolean on_terminate_signal(gpointer data) {
  static_cast<Shell*>(data)->handle->request_exit(0);
  return G_SOURCE_CONTINUE;
}

// The window and its view are gone (closed, or destroyed at the end).
void on_window_destroyed(GtkWidget*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.window = nullptr;
  shell.view = nullptr;
}

// The web view goes and the loop turns until its processes have ended, at most
// kWebProcessEndWait; what still runs then is killed.
void end_web_view(Shell& shell) {
  if (shell.view) webkit_web_view_terminate_web_process(shell.view);
  if (shell.window) gtk_widget_destroy(shell.window);
  constexpr std::string_view kWebKitChildren = "WebKit";
  const auto deadline = std::chrono::steady_clock::now() + kWebProcessEndWait;
  while (!platform::running_children_named(kWebKitChildren).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      for (const pid_t pid : platform::running_children_named(kWebKitChildren)) ::kill(pid, SIGKILL);
      break;
    }
    // WebKit notices its processes' ends through the loop; between rounds, a short pause.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10'000);
  }
  // Killed ones are reaped by the loop's child watches, or stay for the process's end.
  const auto reap_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!platform::running_children_named(kWebKitChildren).empty() && std::chrono::steady_clock::now() < reap_by)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10'000);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  try {
    if (shell.hooks.window_event) shell.hooks.window_event(shell.handle, WindowEvent::CloseRequested);
  } catch (...) {
  }
  return FALSE;
}

// The window takes the focus whenever it is mapped (the first time, and again
// after it was unmapped from outside).
gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer) {
  if (GdkWindow* native = gtk_widget_get_window(widget)) gdk_window_focus(native, GDK_CURRENT_TIME);
  return FALSE;
}

void build_window(Shell& shell, const WindowSpec& spec) {
  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, std::string(kUiScheme).c_str(), serve_asset, &shell, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web),
                                                        std::string(kUiScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quibb", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quibb", G_CALLBACK(on_script_message), &shell);

  shell.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
  webkit_settings_set_enable_developer_extras(settings, spec.devtools);

  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(spec.size.width), static_cast<int>(spec.size.height));
  if (spec.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(spec.min_size->width);
    geometry.min_height = static_cast<int>(spec.min_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, spec.resizable);
  gtk_window_set_decorated(window, spec.decorations);
  gtk_window_set_deletable(window, spec.closable);

  const DefaultWindowIcon& icon = shell.context.icon;
  shell.icon = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr,
                                        nullptr);
  gtk_window_set_icon(window, shell.icon);

  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete_event), &shell);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(on_window_destroyed), &shell);
  if (spec.focus) g_signal_connect(shell.window, "map-event", G_CALLBACK(on_map_event), nullptr);

  const std::string url = std::string(kUiOrigin) + "/" + spec.url;
  webkit_web_view_load_uri(shell.view, url.c_str());
  if (spec.visible) gtk_widget_show_all(shell.window);
}

}  // namespace

Result<int> run_shell(AppContext context, ShellHooks hooks) {
  // The loop thread owns the default context from here on, so work queued by
  // other threads always runs here.
  g_main_context_acquire(g_main_context_default());
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialise GTK: cannot open display");

  // Lives until the process ends: threads may still hold the handle.
  auto* shell = new Shell{std::move(context), std::move(hooks), nullptr};
  shell->handle = std::make_shared<ShellHandle>(shell);
  const WindowSpec* spec = shell->context.window("main");
  if (!spec) return fail("no window \"main\" configured");
  build_window(*shell, *spec);
  if (shell->hooks.setup) shell->hooks.setup(shell->handle);
  g_unix_signal_add(SIGTERM, on_terminate_signal, shell);
  if (!shell->quitting) gtk_main();
  end_web_view(*shell);
  return shell->exit_code;
}

}  // namespace qfh
