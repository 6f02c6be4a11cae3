// Signed self-update: the update manifest fetched over HTTPS from the configured endpoints, an
// offer only for a version newer than the running one, the package (a .tar.gz of the program's
// files) verified against the configured minisign key before anything is touched, each of the
// package's entries put in place of the installed one of that name, and the program started
// again.
//
//   UpdaterConfig s = load_updater_settings(config_dir);          // empty: no updater
//   auto offer = check_for_update(s, "0.7.0-594");                   // none: up to date
//   if (offer && *offer) install_update(s, **offer, install_dir);   // all entries or none
//   relaunch(install_dir / "kovrin_local", argv);                    // does not return
//
// The manifest: {"version": "0.7.1", "notes": …, "pub_date": …, "platforms":
// {"linux-x86_64": {"url": "https://…/kovrin.tar.gz", "signature": base64 of the .minisig}}}.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.hpp"

namespace kovrin::app {

inline constexpr std::string_view kUpdaterConfigFile = "updater-settings.json";
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // manifest addresses, tried in order; https only
  std::string pubkey;                  // base64 of the minisign public-key file
  std::string ca_file;                 // a certificate bundle to trust instead of the system's
  bool configured() const { return !endpoints.empty() && !pubkey.empty(); }
};

// KOVRIN_UPDATER_ENDPOINTS (addresses separated by ","), KOVRIN_UPDATER_PUBKEY and
// KOVRIN_UPDATER_CA_FILE, each set and not empty, win over the members "endpoints",
// "pubkey" and "ca_file" of `updater-settings.json` in the folder. A broken file counts as
// absent. This build ships no endpoint and no key: without settings there is no updater.
UpdaterConfig load_updater_settings(const std::optional<std::filesystem::path>& config_dir,
                                    const EnvLookup& env = process_env);

// -1, 0 or 1 as `a` orders before, equal to or after `b` by semantic-version precedence;
// none when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;  // the .minisig text
  std::string notes;
};

// The first endpoint that answers with a readable manifest decides: an offer when its version
// is newer than `current`, none otherwise. Fails with every endpoint's failure when none
// answers (addresses that are not https are refused without a request).
std::expected<std::optional<UpdateOffer>, std::string> check_for_update(
    const UpdaterConfig& settings, std::string_view current);

// Downloads the package (https only), verifies its signature with the settings' key, then
// installs it (install_package).
std::expected<void, std::string> install_update(const UpdaterConfig& settings,
                                                const UpdateOffer& offer,
                                                const std::filesystem::path& install_dir);

// The two halves of install_update: the verified package bytes, and their installation.
std::expected<std::string, std::string> download_update(const UpdaterConfig& settings,
                                                        const UpdateOffer& offer);

// Unpacks the package into a hidden folder inside `install_dir`, then puts each of its
// top-level entries in place of the installed entry of the same name (one exchange each) or
// adds it; nothing else in `install_dir` is touched, so the files that live beside the program
// (a shared "~/.local/bin") stay. The entries replaced are then removed. On any failure the
// entries already exchanged are put back and `install_dir` is as it was.
std::expected<void, std::string> install_package(const std::string& package,
                                                 const std::filesystem::path& install_dir);

// Replaces this process by `program` with `arguments` (program first); returns only the reason
// it could not.
std::string relaunch(const std::filesystem::path& program,
                     const std::vector<std::string>& arguments);

}  // namespace kovrin::app
