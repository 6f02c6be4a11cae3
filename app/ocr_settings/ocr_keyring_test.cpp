// The key commands against a real Secret Service: a private D-Bus session with its own
// unlocked gnome-keyring-daemon, looked at from outside with secret-tool.
#include <gtest/gtest.h>

#include "app/ocr_settings/ocr_commands.hpp"
#include "app/ocr_settings/ocr_resolution.hpp"
#include "base/testing/keyring_session.hpp"
#include "base/testing/temp_dir.hpp"

namespace kovrin::app {
namespace {

// Asks secret-tool instead of the code under test, so what is read is what another program would
// see. The tool's error output is dropped, and an account without an entry comes back as "".
std::string lookup(const std::string& account) {
  return testing::sh("secret-tool lookup service com.kovrin.local.ocr-key account '" + account +
                     "' 2>/dev/null");
}

TEST(OcrKeyKeyring, KeySetBindingAndClearAsSecretToolSeesThem) {
  testing::TempDir home;
  // The first pass only starts the test again inside the private keyring session; the steps below
  // belong to the second pass.
  if (!testing::in_rerun()) return testing::rerun_in_keyring(home.path());

  testing::TempDir lib;
  const OcrProvider p{OcrProviderKind::Custom, "My OCR"};
  // The identifier is left empty here, yet the later delete finds "custom:my-ocr": it is derived
  // from the name.
  ASSERT_TRUE(ocr_custom_upsert(
      lib.path(), {"My OCR", "", "http://127.0.0.1:9000", OcrApiFormat::MineruCompatible}));
  // Blanks around the key are removed before it is stored.
  ASSERT_TRUE(ocr_key_set(p, "  sk-real \n"));
  EXPECT_EQ(lookup("custom:my-ocr"), "sk-real");
  EXPECT_EQ(ocr_key_get_masked(p), true);
  EXPECT_EQ(ocr_key_get_masked({OcrProviderKind::Mathpix, ""}), false);

  auto config = resolve_ocr_provider_config(lib.path(), p);
  ASSERT_TRUE(config);
  ASSERT_TRUE(check_ocr_endpoint_binding(p, *config, resolve_ocr_api_key(p, std::nullopt)));
  EXPECT_EQ(lookup("custom:my-ocr.endpoint"), "http://127.0.0.1:9000");

  // A blank key means clear, and the binding goes with the key.
  ASSERT_TRUE(ocr_key_set(p, "   "));
  EXPECT_EQ(lookup("custom:my-ocr"), "");
  EXPECT_EQ(lookup("custom:my-ocr.endpoint"), "");
  EXPECT_EQ(ocr_key_get_masked(p), false);

  ASSERT_TRUE(ocr_key_set(p, "sk-2"));
  // Deleting the provider removes its key too.
  ASSERT_TRUE(ocr_custom_delete(lib.path(), "custom:my-ocr"));
  EXPECT_EQ(lookup("custom:my-ocr"), "");
}

}  // namespace
}  // namespace kovrin::app
