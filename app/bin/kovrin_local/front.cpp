// The program the user starts. A start while the program already runs only hands its command
// line to the running one and ends; loading the whole program for that (WebKitGTK and some two
// hundred shared libraries behind it) would cost most of the time. So this front, linked to
// GIO alone, hands over itself when the application id has an owner on the session bus, and
// otherwise becomes the whole program beside it by exec, with the same arguments, environment
// and process. The whole program still negotiates the single instance itself: two starts at
// the same moment, both finding no owner, settle it there.
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/paths.hpp"

#ifndef KOVRIN_WHOLE_PROGRAM
#error "KOVRIN_WHOLE_PROGRAM names the whole program's file beside this one"
#endif

namespace {

// MCP mode speaks over standard input and output and never hands over.
bool mcp_mode_requested(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (std::strcmp(argv[i], "--mcp") == 0) return true;
  return false;
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// True when a running instance took this command line. Every failure leaves the decision to
// the whole program, which reports it in its own words.
bool handed_over(int argc, char** argv) {
  const std::string id(kovrin::kAppIdentifier);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool done = false;
  if (name_has_owner(bus, id.c_str())) {
    GApplication* app = g_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    if (g_application_register(app, nullptr, nullptr) && g_application_get_is_remote(app)) {
      (void)g_application_run(app, argc, argv);
      done = true;
    }
    g_object_unref(app);
  }
  // Closing the connection gives up the name should the running instance have ended meanwhile
  // and this process have taken it: the whole program must find it free.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (!mcp_mode_requested(argc, argv) && handed_over(argc, argv)) {
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
  }
  // The whole program is the file of that name in this program's folder.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::fprintf(stderr, "无法确定程序路径：%s\n", std::strerror(errno));
    return 101;
  }
  std::string whole(self, static_cast<std::size_t>(n));
  whole = whole.substr(0, whole.rfind('/') + 1) + KOVRIN_WHOLE_PROGRAM;
  ::execv(whole.c_str(), argv);
  std::fprintf(stderr, "无法启动 %s：%s\n", whole.c_str(), std::strerror(errno));
  return 101;
}
