// Signed self-update: the update manifest fetched over HTTPS from the configured endpoints, an
// offer only for a version newer than the running one, the package (a .tar.gz of the program's
// files) verified against the configured minisign key before anything is touched, each of the
// package's entries put in place of the installed one of that name, and the program started
// again.
//
//   UpdaterConfig s = load_updater_settings(config_dir);                // empty: no updater
//   auto offer = check_for_update(s, "0.7.0-594");                        // none: up to date
//   if (offer && *offer) install_update(s, **offer, install_dir, "0.7.0-594");
//   relaunch(install_dir / "kovrin_local", argv);                          // does not return
//
// The manifest: {"version": "0.7.1", "notes": …, "pub_date": …, "platforms":
// {"linux-x86_64": {"url": "https://…/kovrin-0.7.1.tar.gz", "signature": base64 of the
// .minisig}}}.
//
// Whoever serves the manifest decides only what is offered, not what is installed: the
// signature's trusted comment, which the maker's key signs, names the release as tab-separated
// fields, among them "version:<version>" and "file:<the package's file name>":
//
//   v=0.7.1 f=kovrin-0.7.1.tar.gz
//   minisign -S -m "$f" -t "$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$f" "$v")"
//
// A manifest whose version or package file name differ from the signed ones is refused, and so
// is a package whose signed version is not newer than the running one: an old, genuinely
// signed release cannot be passed off as an update.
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

// The release a signature's trusted comment names: its "version:" and "file:" fields (the
// first of each), empty when absent.
struct SignedRelease {
  std::string version;
  std::string file;
};
SignedRelease signed_release_of(std::string_view trusted_comment);

// The first endpoint that answers with a readable manifest whose version and package file
// name are the ones its signature's trusted comment names decides: an offer when its version
// is newer than `current`, none otherwise. Fails with every endpoint's failure when none
// answers (addresses that are not https are refused without a request), or with the key's
// failure when the configured key is not a minisign public key.
std::expected<std::optional<UpdateOffer>, std::string> check_for_update(
    const UpdaterConfig& settings, std::string_view current);

// Downloads the package (https only), verifies its signature with the settings' key, checks
// that the signed version is the offer's and newer than `current` and that the signed file
// name is the one of the offer's address, then installs it (install_package).
std::expected<void, std::string> install_update(const UpdaterConfig& settings,
                                                const UpdateOffer& offer,
                                                const std::filesystem::path& install_dir,
                                                std::string_view current);

// The two halves of install_update: the verified package bytes, and their installation.
std::expected<std::string, std::string> download_update(const UpdaterConfig& settings,
                                                        const UpdateOffer& offer,
                                                        std::string_view current);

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
