/*
 * Keeps secrets in the desktop's Secret Service through libsecret's blocking calls, with one
 * stateless store object for the whole process. Each operation first refuses NUL characters, then
 * copies its string views into terminated strings and asks libsecret by the pair of service and
 * account. A GError from the library passes through take_error into a CredentialError, so a
 * failure stays distinct from a read that finds nothing.
 */
#include "base/credential_store.hpp"

#include <libsecret/secret.h>

#include <string>

namespace kovrin {
namespace {

// Entries are found by their attributes alone, so that other tools (secret-tool) see the same
// entries and a renamed schema does not lose them.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    // Value-initialising leaves the unused attribute slots with a null name, which is how
    // libsecret finds the end of the list.
    SecretSchema v{};
    v.name = "com.kovrin.local.Credential";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0].name = "service";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    v.attributes[1].name = "account";
    v.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

// Takes ownership of e: the message is copied before the error is freed, so callers must not touch
// e afterwards. A null e gives the fallback text.
CredentialError take_error(GError* e, const char* fallback) {
  CredentialError out{e && e->message ? e->message : fallback};
  if (e) g_error_free(e);
  return out;
}

// C strings end at the first NUL, so without this check an account a\0b would reach libsecret as a
// and name another entry.
std::expected<void, CredentialError> refuse_nul(std::string_view a, std::string_view b,
                                                std::string_view c = {}) {
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(a) || has_nul(b) || has_nul(c))
    return std::unexpected(CredentialError{"凭据名称或内容含有 NUL 字符"});
  return {};
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> read_entry(
      std::string_view service, std::string_view account) override {
    if (auto r = refuse_nul(service, account); !r) return std::unexpected(r.error());
    std::string s(service), a(account);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", s.c_str(),
                                            "account", a.c_str(), nullptr);
    if (err) {
      if (pw) secret_password_free(pw);
      return std::unexpected(take_error(err, "读取凭据失败"));
    }
    // Null without an error means no such entry, which is a success holding an empty optional.
    if (!pw) return std::optional<std::string>();
    std::string value(pw);
    secret_password_free(pw);
    return std::optional<std::string>(std::move(value));
  }

  std::expected<void, CredentialError> write_entry(std::string_view service,
                                                   std::string_view account,
                                                   std::string_view value) override {
    if (auto r = refuse_nul(service, account, value); !r) return r;
    std::string s(service), a(account), v(value);
    // The label is only what keyring programs display; lookups go by the two attributes.
    std::string label = s + " " + a;
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             v.c_str(), nullptr, &err, "service", s.c_str(),
                                             "account", a.c_str(), nullptr);
    if (!ok || err) return std::unexpected(take_error(err, "写入凭据失败"));
    return {};
  }

  std::expected<void, CredentialError> delete_entry(std::string_view service,
                                                    std::string_view account) override {
    if (auto r = refuse_nul(service, account); !r) return r;
    std::string s(service), a(account);
    GError* err = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    if (err) return std::unexpected(take_error(err, "删除凭据失败"));
    return {};
  }
};

}  // namespace

CredentialStore& system_credential_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace kovrin
