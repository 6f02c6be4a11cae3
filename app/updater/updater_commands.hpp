// The interface's updater commands ("plugin:updater|check", "download", "install",
// "download_and_install"), each answered from a thread of its own since they wait on the
// network. An offer is kept under a resource id that the later calls name.
//
//   auto updater = std::make_shared<UpdaterCommands>(settings, install_dir, "0.7.0-594");
//   updater->handle("check", json::Object{}, responder);   // {rid, version, …} or null
//
// Without configured endpoints and key every check fails with that ("未配置更新地址和公钥")
// and makes no request.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/dispatch/command_call.hpp"
#include "app/updater/updater.hpp"
#include "base/json/value.hpp"

namespace kovrin::app {

class UpdaterCommands : public std::enable_shared_from_this<UpdaterCommands> {
 public:
  UpdaterCommands(UpdaterConfig settings, std::filesystem::path install_dir,
                  std::string current_version);

  // Answers `responder` once, later, from a worker thread; an unknown command or resource id
  // is answered at once.
  void handle(std::string_view command, const json::Value& args,
              std::shared_ptr<Responder> responder);

 private:
  struct Offer {
    UpdateOffer offer;
    std::optional<std::string> package;  // verified, once downloaded
  };
  using Body = std::function<std::expected<json::Value, std::string>()>;
  void run(std::shared_ptr<Responder> responder, Body body);

  UpdaterConfig settings_;
  std::filesystem::path install_dir_;
  std::string current_;
  std::mutex mu_;
  std::map<std::uint64_t, Offer> offers_;
  std::uint64_t next_rid_ = 1;
};

}  // namespace kovrin::app
