// The floor for bench/window_start.py: a bare WebKitGTK window on the same built page from the
// same scheme, files read from the build output folder.  bare_webkit <ui-dist folder>
// With --reply, also the floor for bridge_calls.py: a message handler in the page's own world
// that answers "bench_ping" at once and "bench_async" from another thread; --reply-hops puts
// the same two window.postMessage hops in front of it that the shell's protocol has.
// With --paint [width height], the floor for browser_floor.py: a blank page of its own with
// paint_floor.js, which times the frame clock, answers of a given size and the drawing of rows.
// Answers travel as the shell's do: the handler leaves the message's reply empty and settles
// the call by calling one fixed page function with the answer as its arguments.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

static const char* dist;
static WebKitWebView* web_view;

// The paint floor's page: a scroller as wide as the window, as the result list is.
static constexpr std::string_view kFloorPage =
    "<!doctype html><html><head><meta charset=utf-8><style>"
    "html,body{margin:0;height:100%;font:14px sans-serif}"
    "#list{position:absolute;inset:0;overflow:auto}"
    ".row{position:absolute;left:0;right:0;box-sizing:border-box;padding:12px 16px;"
    "border-bottom:1px solid #ddd;line-height:1.6}"
    "</style></head><body><div id=list><div id=rows></div></div></body></html>";

static void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* data = nullptr;
  gsize size = 0;
  g_autofree char* file =
      g_build_filename(dist, path[0] && path[1] ? path : "/index.html", nullptr);
  if (std::strcmp(path, "/floor.html") == 0) {
    data = g_strndup(kFloorPage.data(), kFloorPage.size());
    size = kFloorPage.size();
  } else if (!g_file_get_contents(file, &data, &size, nullptr)) {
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

static void on_answered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (error != nullptr) {
    g_printerr("answer failed: %s\n", error->message);
    g_error_free(error);
  }
  if (value != nullptr) g_object_unref(value);
}

// Settles call `call` with the JSON text `value`, on the main thread, as the shell does.
static void answer(double call, const std::string& value) {
  static constexpr std::string_view body = "__bareAnswer(call, value)";
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "call", g_variant_new_double(call));
  g_variant_builder_add(&args, "{sv}", "value", g_variant_new_string(value.c_str()));
  GVariant* values = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(web_view, body.data(),
                                                 static_cast<gssize>(body.size()), values, nullptr,
                                                 nullptr, nullptr, on_answered, nullptr);
  g_variant_unref(values);
}

// A number after `"key":` in the message, 0 when there is none.
static double number_of(const char* text, const char* key) {
  std::string k = std::string("\"") + key + "\":";
  const char* at = std::strstr(text, k.c_str());
  return at ? std::strtod(at + k.size(), nullptr) : 0;
}

// The value of a call: `["q0000000",…]` for "bench_ids" {n} (the shape of a search reply),
// n records of about `chars` characters for "bench_records" {n, chars}, null otherwise.
static std::string value_of(const char* text) {
  auto n = static_cast<long>(number_of(text, "n"));
  std::string v;
  if (std::strstr(text, "\"bench_ids\"") != nullptr) {
    v.reserve(static_cast<std::size_t>(n) * 11 + 2);
    v += '[';
    char id[32];
    for (long i = 0; i < n; ++i) {
      std::snprintf(id, sizeof id, "%s\"q%07ld\"", i ? "," : "", i);
      v += id;
    }
    v += ']';
  } else if (std::strstr(text, "\"bench_records\"") != nullptr) {
    auto chars = static_cast<long>(number_of(text, "chars"));
    std::string body;
    while (static_cast<long>(body.size()) < chars) body += "已知函数 f(x)=x^2-2x+3，求最大值。";
    v += '[';
    for (long i = 0; i < n; ++i) {
      v += std::string(i ? "," : "") + "{\"id\":\"q" + std::to_string(i) + "\",\"text\":\"" + body +
           "\"}";
    }
    v += ']';
  } else {
    v = "null";
  }
  return v;
}

static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                           gpointer) {
  g_autofree char* text = jsc_value_to_string(value);
  double call = number_of(text, "call");
  if (std::strstr(text, "bench_async") != nullptr) {
    std::thread([call] {
      auto* heap = new double(call);
      g_idle_add(
          [](gpointer c) -> gboolean {
            auto* at = static_cast<double*>(c);
            answer(*at, "null");
            delete at;
            return G_SOURCE_REMOVE;
          },
          heap);
    }).detach();
  } else {
    answer(call, value_of(text));
  }
  // The message's reply is left to WebKit, which settles it empty, as the shell does.
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  dist = argv[1];
  bool paint = argc > 2 && std::strcmp(argv[2], "--paint") == 0;
  bool reply = paint || (argc > 2 && std::strncmp(argv[2], "--reply", 7) == 0);
  bool hops = argc > 2 && std::strcmp(argv[2], "--reply-hops") == 0;
  int width = paint && argc > 4 ? std::atoi(argv[3]) : 1280;
  int height = paint && argc > 4 ? std::atoi(argv[4]) : 820;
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
    WebKitUserScript* calls =
        webkit_user_script_new(paint ?
#include "paint_floor.inc"
                                     :
#include "bridge_calls.inc"
                               ,
                               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, calls);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  web_view = WEBKIT_WEB_VIEW(view);
  webkit_settings_set_enable_write_console_messages_to_stdout(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), paint  ? "kovrin://localhost/floor.html"
                                                  : hops ? "kovrin://localhost/index.html#hops"
                                                         : "kovrin://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
}
