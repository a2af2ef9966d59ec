// The smallest WebKitGTK program with the node's bridge shape: a secure custom
// scheme serving a folder, one script-message handler with reply. Every call
// is answered with the same fixed text, except probe_report, which appends its
// arguments as one JSON line to the report file. The floor the node's command
// round trip is measured against.
//
//   webview-floor ASSET_DIR REPORT_FILE REPLY_FILE

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace {

struct Floor {
  std::string assets;
  std::string report;
  std::string reply;
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const char* content_type(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* floor = static_cast<Floor*>(data);
  const char* raw = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw ? raw : "";
  auto* body = new std::string(path.find("..") == std::string::npos ? read_all(floor->assets + path) : "");
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, content_type(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  const auto* floor = static_cast<Floor*>(data);
  gchar* raw = jsc_value_to_string(value);
  const auto message = nlohmann::json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  std::string answer = floor->reply;
  if (message.is_object() && message.value("cmd", "") == "probe_report") {
    std::ofstream(floor->report, std::ios::app) << message["args"].dump() << "\n";
    answer = "null";
  }
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: webview-floor ASSET_DIR REPORT_FILE REPLY_FILE\n", stderr);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) return 101;
  Floor floor{argv[1], argv[2], read_all(argv[3])};

  WebKitWebContext* web = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web, "quibb", serve, &floor, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), "quibb");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quibb", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quibb", G_CALLBACK(on_message), &floor);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 460, 640);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quibb://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
