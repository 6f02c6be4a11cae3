// AI key pools: several API keys per provider, kept in the operating system's credential store
// (service ai_key_service(), account "<ident>.pool.v1", value {"keys":[…]}), taken in turn by
// successive calls. An older single-key entry (account "<ident>") is still read when no pool
// exists and is removed when a pool is saved or cleared; saving or clearing also removes the
// key's address binding ("<ident>.endpoint"), so the next call binds the address of that time.
//
//   if (auto key = kovrin::app::next_pool_key(provider); !key) fail(key.error());
//   else if (!*key) no_key_configured();
//
// Errors are texts: the store's own message, "AI key pool 数据损坏" (not JSON of the pool),
// "AI key pool 数据无效" (keys not trimmed, blank or repeated), "AI key pool 序列化失败".
// A stored pool is never repaired by reading. One process-wide lock serialises every pick,
// save and clear, credential-store calls included; nothing is cached between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ai/provider.hpp"
#include "app/error/app_error.hpp"
#include "base/credential_store.hpp"

namespace kovrin::app {

using KeyList = std::vector<std::string>;

// The keys of a key-pool text, one a line: lines trimmed, blank lines skipped, later copies
// of a key (compared byte for byte) dropped; in the order of the text.
//   parse_key_pool_lines("sk-1\r\n  sk-2 \n\nsk-1\n")  // sk-1, sk-2
KeyList parse_key_pool_lines(std::string_view text);

// The normalised form of a key list: trimmed, blanks dropped, repeats dropped, order kept. A
// stored pool is valid only when it already is in this form.
KeyList normalized_keys(const KeyList& keys);

// The stored pool (possibly empty), or none when the provider has neither a pool nor a legacy
// key. Takes no lock.
std::expected<std::optional<KeyList>, std::string> load_ai_key_pool(
    const Provider& provider, CredentialStore& store = system_credential_store());

// load_ai_key_pool under the key-pool lock, so that a save or clear under way is seen whole.
std::expected<std::optional<KeyList>, std::string> load_ai_key_pool_locked(
    const Provider& provider, CredentialStore& store = system_credential_store());

// The key for the next call, round robin per provider from the first key; none without keys.
std::expected<std::optional<std::string>, std::string> next_pool_key(
    const Provider& provider, CredentialStore& store = system_credential_store());

// The first stored key, without moving the round robin.
std::expected<std::optional<std::string>, std::string> first_pool_key(
    const Provider& provider, CredentialStore& store = system_credential_store());

// Saves the keys of `text` (one per line, as parse_key_pool_lines reads them) as the pool; no
// key left is the same as clearing.
// Then removes the address binding (a failure there is only logged). A failure of the store is
// the "E-CMD-IO" error with the store's text as its detail.
std::expected<void, AppError> save_ai_key_pool(const Provider& provider, std::string_view text,
                                               CredentialStore& store = system_credential_store());

// Clears the pool and then the address binding (a failure there is only logged); a failure of
// the store as for save_ai_key_pool.
std::expected<void, AppError> remove_ai_key(const Provider& provider,
                                            CredentialStore& store = system_credential_store());

// Deletes the legacy entry, then the pool, then forgets the round robin; the first failing
// deletion's text is the result.
std::expected<void, std::string> clear_ai_key_pool(
    const Provider& provider, CredentialStore& store = system_credential_store());

// Deletes the address binding; for lm_studio also forgets the remembered binding check.
std::expected<void, std::string> clear_ai_endpoint_binding(
    const Provider& provider, CredentialStore& store = system_credential_store());

// Logs "[ai::commands] 清 endpoint 绑定失败，下次调用可能被旧绑定拦下：<error>" at warning level.
void warn_ai_binding_clear_failure(std::string_view error);

struct ProviderKeyStatus {
  std::string ident{};
  std::size_t count = 0;  // 0 when none or unreadable
  bool read_failed = false;
};

// The key status for the settings panel; a read failure is logged and counts 0 keys.
ProviderKeyStatus provider_key_status(const Provider& provider,
                                      CredentialStore& store = system_credential_store());

}  // namespace kovrin::app
