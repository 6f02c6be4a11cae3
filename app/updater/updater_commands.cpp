/*
 * Answers the interface's update commands by handing the blocking work to detached threads and
 * passing the outcome to the responder. A check that finds a newer release stores it under a fresh
 * rid; download and install look that rid up, so a check has to come first. The stored offers and
 * the rid counter are shared between threads under one mutex, which is not held during network or
 * disk work. No command erases an offer, so its rid stays valid after an install.
 */
#include "app/updater/updater_commands.hpp"

#include "base/os.hpp"

namespace kovrin::app {

UpdaterCommands::UpdaterCommands(UpdaterConfig settings, std::filesystem::path install_dir,
                                 std::string current_version)
    : settings_(std::move(settings)),
      install_dir_(std::move(install_dir)),
      current_(std::move(current_version)) {}

void UpdaterCommands::run(std::shared_ptr<Responder> responder, Body body) {
  // The thread gets a copy of the responder, so this one is still there to report a thread that
  // did not start.
  auto started = start_detached_thread([responder, body = std::move(body)] {
    auto answer = body();
    if (answer) {
      responder->resolve(std::move(*answer));
    } else {
      responder->reject(json::Value(std::move(answer.error())));
    }
  });
  if (!started) responder->reject(json::Value("无法启动更新线程：" + started.error()));
}

void UpdaterCommands::handle(std::string_view command, const json::Value& args,
                             std::shared_ptr<Responder> responder) {
  // Captured by the thread bodies to keep this object alive until they end; it must therefore be
  // owned by a shared_ptr.
  auto self = shared_from_this();
  if (command == "check") {
    run(responder, [self]() -> std::expected<json::Value, std::string> {
      auto offer = check_for_update(self->settings_, self->current_);
      if (!offer) return std::unexpected(offer.error());
      if (!*offer) return json::Value(nullptr);
      std::lock_guard lock(self->mu_);
      const std::uint64_t rid = self->next_rid_++;
      // Copies the offer's texts, so it has to come before the move into the map.
      json::Value reply = json::Object{{"rid", rid},
                                       {"version", (*offer)->version},
                                       {"currentVersion", self->current_},
                                       {"body", (*offer)->notes}};
      self->offers_.emplace(rid, Offer{std::move(**offer), std::nullopt});
      return reply;
    });
    return;
  }
  const json::Value* rid_value = args.find("rid");
  if (rid_value == nullptr || rid_value->kind() != json::ValueKind::unsigned_integer) {
    responder->reject(json::Value(std::string("需要更新的资源 rid")));
    return;
  }
  const std::uint64_t rid = rid_value->as_uint();
  {
    std::lock_guard lock(mu_);
    if (!offers_.contains(rid)) {
      responder->reject(json::Value(std::string("没有这个更新：") + std::to_string(rid)));
      return;
    }
  }
  const bool download = command == "download" || command == "download_and_install";
  const bool install = command == "install" || command == "download_and_install";
  if (!download && !install) {
    responder->reject(json::Value("未知的更新命令：" + std::string(command)));
    return;
  }
  run(responder, [self, rid, download, install]() -> std::expected<json::Value, std::string> {
    UpdateOffer offer;
    std::optional<std::string> package;
    {
      std::lock_guard lock(self->mu_);
      offer = self->offers_.at(rid).offer;
      package = self->offers_.at(rid).package;
    }
    if (download) {
      // Fetches again even when a package is already stored; the new one replaces it.
      auto got = download_update(self->settings_, offer, self->current_);
      if (!got) return std::unexpected(got.error());
      package = std::move(*got);
      std::lock_guard lock(self->mu_);
      self->offers_.at(rid).package = package;
    }
    if (install) {
      if (!package) return std::unexpected(std::string("更新包尚未下载"));
      if (auto ok = install_package(*package, self->install_dir_); !ok)
        return std::unexpected(ok.error());
    }
    return json::Value(nullptr);
  });
}

}  // namespace kovrin::app
