/*
 * Keeps each provider's keys as one JSON entry in the credential store and hands them out in
 * rotation. Saving normalises the text, writes the pool, drops the older single-key entry and
 * resets the rotation; reading prefers the pool and falls back to the older entry. The lock and
 * the rotation counters are shared by the whole process. The lock is not recursive, so functions
 * holding it call load_ai_key_pool, which takes none, and never one another.
 */
#include "app/ai_providers/key_pool.hpp"

#include <map>
#include <mutex>
#include <set>

#include "app/ai_providers/local_servers.hpp"
#include "app/ai_providers/provider_table.hpp"
#include "base/json/codec.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace kovrin::app {
namespace {

constexpr std::string_view kLogTarget = "kovrin_local_lib::ai::key";

struct StoredKeyPool {
  std::vector<std::string> keys;
};
// The same descriptor reads and writes the entry, so renaming "keys" would make pools already
// stored unreadable.
constexpr json::FieldDesc kStoredKeyPoolFields[] = {json::field<&StoredKeyPool::keys>("keys")};
constexpr auto kStoredKeyPool = json::record<StoredKeyPool>("StoredKeyPool", kStoredKeyPoolFields);

// The key-pool lock and the round-robin counters it guards.
struct PoolState {
  std::mutex mu;
  // Maps an ident to the index of its next key. It lives in memory only, so a restart begins again
  // at the first key.
  std::map<std::string, std::uint64_t> counters;
};
PoolState& pool_state() {
  static PoolState s;
  return s;
}

std::string pool_account(const std::string& ident) { return ident + ".pool.v1"; }

}  // namespace

KeyList parse_key_pool_lines(std::string_view text) {
  KeyList keys;
  // Holds views into `text`, not copies, which is fine because the set does not outlive the call.
  std::set<std::string_view> seen;
  for (std::string_view line : split_lines(text)) {
    std::string_view key = trim(line);
    if (key.empty() || !seen.insert(key).second) continue;
    keys.emplace_back(key);
  }
  return keys;
}

// Lines are not split here, so a line break inside a key stays part of it.
KeyList normalized_keys(const KeyList& keys) {
  KeyList out;
  std::set<std::string_view> seen;
  for (const std::string& k : keys) {
    std::string_view key = trim(k);
    if (key.empty() || !seen.insert(key).second) continue;
    out.emplace_back(key);
  }
  return out;
}

std::expected<std::optional<KeyList>, std::string> load_ai_key_pool(const Provider& provider,
                                                                    CredentialStore& store) {
  const std::string service = ai_key_service();
  const std::string ident = provider_ident(provider);
  auto pool = store.read_entry(service, pool_account(ident));
  if (!pool) return std::unexpected(pool.error().message);
  // An existing pool entry settles the result, even when empty or damaged; the older entry is not
  // consulted as a substitute.
  if (*pool) {
    auto parsed = json::from_text(**pool, kStoredKeyPool);
    if (!parsed) return std::unexpected(std::string("AI key pool 数据损坏"));
    // A stored ["sk-1","sk-1"] normalises to one key, so the lists differ and the pool is rejected
    // as invalid.
    if (normalized_keys(parsed->keys) != parsed->keys)
      return std::unexpected(std::string("AI key pool 数据无效"));
    return std::optional<KeyList>(std::move(parsed->keys));
  }
  auto legacy = store.read_entry(service, ident);
  if (!legacy) return std::unexpected(legacy.error().message);
  // No entry at all gives none, while a blank one gives an empty list. next_pool_key treats both
  // as having no key.
  if (!*legacy) return std::optional<KeyList>();
  std::string_view key = trim(**legacy);
  if (key.empty()) return std::optional<KeyList>(KeyList{});
  return std::optional<KeyList>(KeyList{std::string(key)});
}

std::expected<std::optional<KeyList>, std::string> load_ai_key_pool_locked(const Provider& provider,
                                                                           CredentialStore& store) {
  std::lock_guard lock(pool_state().mu);
  return load_ai_key_pool(provider, store);
}

std::expected<std::optional<std::string>, std::string> next_pool_key(const Provider& provider,
                                                                     CredentialStore& store) {
  auto& state = pool_state();
  // Held across both the read and the counter update, so two simultaneous callers cannot take the
  // same turn.
  std::lock_guard lock(state.mu);
  auto pool = load_ai_key_pool(provider, store);
  if (!pool) return std::unexpected(pool.error());
  // Also keeps the modulo below from dividing by zero.
  if (!*pool || (*pool)->empty()) return std::optional<std::string>();
  const KeyList& keys = **pool;
  std::uint64_t& counter = state.counters[provider_ident(provider)];
  // The modulo covers a pool that shrank without a reset here: counter 2 with two keys left gives
  // position 0, and the counter becomes 1. Three keys are served as 0, 1, 2, 0.
  const std::uint64_t position = counter % keys.size();
  counter = position + 1 == keys.size() ? 0 : position + 1;
  return std::optional<std::string>(keys[position]);
}

std::expected<std::optional<std::string>, std::string> first_pool_key(const Provider& provider,
                                                                      CredentialStore& store) {
  std::lock_guard lock(pool_state().mu);
  auto pool = load_ai_key_pool(provider, store);
  if (!pool) return std::unexpected(pool.error());
  if (!*pool || (*pool)->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*pool)->front());
}

std::expected<void, std::string> clear_ai_key_pool(const Provider& provider,
                                                   CredentialStore& store) {
  const std::string service = ai_key_service();
  const std::string ident = provider_ident(provider);
  auto& state = pool_state();
  std::lock_guard lock(state.mu);
  // The older entry goes first. Were the pool deleted first and this step then failed, loading
  // would fall back to the old key and bring it back into use.
  if (auto d = store.delete_entry(service, ident); !d) return std::unexpected(d.error().message);
  if (auto d = store.delete_entry(service, pool_account(ident)); !d)
    return std::unexpected(d.error().message);
  state.counters.erase(ident);
  return {};
}

std::expected<void, std::string> clear_ai_endpoint_binding(const Provider& provider,
                                                           CredentialStore& store) {
  auto d = store.delete_entry(ai_key_service(), provider_ident(provider) + ".endpoint");
  if (!d) return std::unexpected(d.error().message);
  // Reached only once the entry is deleted, so a failed deletion leaves the remembered check as it
  // was.
  if (provider.kind == ProviderKind::lm_studio) forget_lmstudio_binding_check();
  return {};
}

// By the time this is called the key change has taken effect, so the failure is logged instead of
// failing the whole operation.
void warn_ai_binding_clear_failure(std::string_view error) {
  log_warn(kLogTarget,
           "[ai::commands] 清 endpoint 绑定失败，下次调用可能被旧绑定拦下：" + std::string(error));
}

std::expected<void, AppError> save_ai_key_pool(const Provider& provider, std::string_view text,
                                               CredentialStore& store) {
  KeyList keys = parse_key_pool_lines(text);
  if (keys.empty()) {
    // Takes the lock itself, which is why this function locks only in the other branch; locking
    // earlier would deadlock.
    if (auto c = clear_ai_key_pool(provider, store); !c)
      return std::unexpected(plain_io_error(std::move(c.error())));
  } else {
    const std::string service = ai_key_service();
    const std::string ident = provider_ident(provider);
    auto& state = pool_state();
    std::lock_guard lock(state.mu);
    auto json_text = json::to_text(StoredKeyPool{std::move(keys)}, kStoredKeyPool);
    if (!json_text) return std::unexpected(plain_io_error("AI key pool 序列化失败"));
    // Written before the older entry is removed, so a failed write leaves the previous key usable.
    if (auto w = store.write_entry(service, pool_account(ident), *json_text); !w)
      return std::unexpected(plain_io_error(std::move(w.error().message)));
    // Only logged, because loading stops at the new pool and never reaches a leftover entry.
    if (auto d = store.delete_entry(service, ident); !d)
      log_warn(kLogTarget, "[ai::key] 清 legacy key account 失败（新 pool 已生效，不影响使用）：" +
                               d.error().message);
    state.counters.erase(ident);
  }
  // Runs after saving and clearing alike, once the lock is released; a binding left from the old
  // key could block the next call.
  if (auto b = clear_ai_endpoint_binding(provider, store); !b)
    warn_ai_binding_clear_failure(b.error());
  return {};
}

std::expected<void, AppError> remove_ai_key(const Provider& provider, CredentialStore& store) {
  // Returns before touching the binding, since keys may still be stored when clearing fails.
  if (auto c = clear_ai_key_pool(provider, store); !c)
    return std::unexpected(plain_io_error(std::move(c.error())));
  if (auto b = clear_ai_endpoint_binding(provider, store); !b)
    warn_ai_binding_clear_failure(b.error());
  return {};
}

ProviderKeyStatus provider_key_status(const Provider& provider, CredentialStore& store) {
  ProviderKeyStatus status{provider_ident(provider), 0, false};
  auto pool = load_ai_key_pool(provider, store);
  if (!pool) {
    // Separates "could not read" from "no keys", which both show a count of 0.
    status.read_failed = true;
    log_warn(kLogTarget,
             "[ai::commands] key 池读取失败，面板将提示无法读取已存 key：" + pool.error());
    return status;
  }
  if (*pool) status.count = (*pool)->size();
  return status;
}

}  // namespace kovrin::app
