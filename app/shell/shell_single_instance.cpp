// The single-instance plug-in: one process per user, through GApplication on the session bus.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

#include "app/shell/shell.hpp"
#include "app/shell/shell_common.hpp"
#include "base/log.hpp"

namespace kovrin::shell {
namespace {

using internal::kTarget;

// One process per user: the first start owns the application id on the session bus; a later
// start sends it its command line and ends.
class SingleInstancePlugin final : public ShellPlugin {
 public:
  // Registers at once, before anything else of the program is built, so that a second start
  // hands over as early as it can.
  SingleInstancePlugin(std::string id, SecondInstanceCallback callback)
      : id_(std::move(id)), callback_(std::move(callback)) {
    if (!g_application_id_is_valid(id_.c_str())) {
      log_warn(kTarget, "single instance: invalid application id " + id_);
      return;
    }
    app_ = g_application_new(id_.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
    GError* error = nullptr;
    if (!g_application_register(app_, nullptr, &error)) {
      log_warn(kTarget, std::string("single instance: no registration on the session bus: ") +
                            (error ? error->message : "unknown error"));
      g_clear_error(&error);
      return;
    }
    if (!g_application_get_is_remote(app_)) return;
    // Another process runs: hand it this command line and end here.
    std::vector<std::string> args = internal::own_command_line();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    (void)g_application_run(app_, static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }
  ~SingleInstancePlugin() override {
    if (app_ != nullptr) g_object_unref(app_);
  }
  std::string_view id() const override { return "single-instance"; }

  // Second starts reach the callback from the loop's first turn on.
  void initialize(Shell& shell) override { shell_ = &shell; }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* self = static_cast<SingleInstancePlugin*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    if (self->callback_ && self->shell_ != nullptr)
      self->callback_(*self->shell_, std::move(args), cwd ? cwd : "");
    return 0;
  }

  std::string id_;
  SecondInstanceCallback callback_;
  Shell* shell_ = nullptr;
  GApplication* app_ = nullptr;
};

}  // namespace

std::unique_ptr<ShellPlugin> make_single_instance_plugin(std::string application_id,
                                                         SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(application_id), std::move(callback));
}

}  // namespace kovrin::shell
