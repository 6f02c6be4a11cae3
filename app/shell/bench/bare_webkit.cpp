// The floor for bench/window_start.py: a bare WebKitGTK window on the same built page from the
// same scheme, files read from the build output folder.  bare_webkit <ui-dist folder>
// With --reply, also the floor for bridge_calls.py: a reply handler in the page's own world
// that answers "bench_ping" at once and "bench_async" from another thread; --reply-hops puts
// the same two window.postMessage hops in front of it that the shell's protocol has.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <thread>

static const char* dist;

static void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  g_autofree char* file =
      g_build_filename(dist, path[0] && path[1] ? path : "/index.html", nullptr);
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file, &data, &size, nullptr)) {
    g_file_get_contents((std::string(dist) + "/index.html").c_str(), &data, &size, nullptr);
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  const char* type = g_str_has_suffix(file, ".js")    ? "text/javascript"
                     : g_str_has_suffix(file, ".css") ? "text/css"
                                                      : "text/html";
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

static void answer(WebKitScriptMessageReply* reply) {
  static JSCContext* ctx = jsc_context_new();
  JSCValue* v = jsc_value_new_string(ctx, "null");
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(reply);
}

static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
  g_autofree char* text = jsc_value_to_string(value);
  webkit_script_message_reply_ref(reply);
  if (std::strstr(text, "bench_async") != nullptr) {
    std::thread([reply] {
      g_idle_add(
          [](gpointer r) -> gboolean {
            answer(static_cast<WebKitScriptMessageReply*>(r));
            return G_SOURCE_REMOVE;
          },
          reply);
    }).detach();
  } else {
    answer(reply);
  }
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  dist = argv[1];
  bool reply = argc > 2 && std::strncmp(argv[2], "--reply", 7) == 0;
  bool hops = argc > 2 && std::strcmp(argv[2], "--reply-hops") == 0;
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "kovrin", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(ctx), "kovrin");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(ctx), "kovrin");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* probe = webkit_user_script_new(
#include "first_paint_probe.inc"
      , WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
      nullptr);
  webkit_user_content_manager_add_script(content, probe);
  if (reply) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message),
                     nullptr);
    WebKitUserScript* calls = webkit_user_script_new(
#include "bridge_calls.inc"
        , WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, calls);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  webkit_settings_set_enable_write_console_messages_to_stdout(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), hops ? "kovrin://localhost/index.html#hops"
                                                       : "kovrin://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
}
