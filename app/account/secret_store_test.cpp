/*
 * Checks KeychainSecretStore against the simulated keychain: one round trip of get, set and
 * remove, and the mapping of each keychain failure kind for all three operations.
 */
#include "app/account/secret_store.h"

#include <gtest/gtest.h>

#include "ov-os/sim/sim_keychain.h"

namespace orvane {
namespace {

using ov::backend::SecretStoreError;
using ov::os::KeychainError;
using ov::os::sim::SimKeychain;

constexpr const char* kAccount = "orvane.supabase.auth.token.prod";

TEST(KeychainSecretStore, KeepsOnePasswordPerAccountUnderTheProductsService) {
  auto keychain = std::make_shared<SimKeychain>();
  KeychainSecretStore store(keychain);
  auto missing = store.get(kAccount);
  ASSERT_TRUE(missing) << "a missing item is no failure";
  EXPECT_EQ(*missing, std::nullopt);
  ASSERT_TRUE(store.set(kAccount, "session text"));
  // The password must be stored under the product's service name and the given account, not under
  // some other key.
  EXPECT_EQ(keychain->password("Orvane", kAccount), "session text");
  auto found = store.get(kAccount);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "session text");
  ASSERT_TRUE(store.remove(kAccount));
  EXPECT_EQ(keychain->item_count(), 0u);
  // Removing an item that no longer exists must still report success.
  EXPECT_TRUE(store.remove(kAccount)) << "removing nothing succeeds";
}

TEST(KeychainSecretStore, KeepsTheKindAndWordingOfKeychainFailures) {
  struct Case {
    KeychainError error;
    SecretStoreError::Kind kind;
    const char* printed;
  };
  // The two Platform cases differ only in their message yet expect different printed kinds, so the
  // printed word depends on the message text, here matched against an upper-case LOCKED.
  const Case cases[] = {
      {{KeychainError::Kind::Platform, "Keychain is LOCKED"}, SecretStoreError::Kind::Platform, "locked"},
      {{KeychainError::Kind::Platform, "not running"}, SecretStoreError::Kind::Platform, "unavailable"},
      {{KeychainError::Kind::NoAccess, "denied"}, SecretStoreError::Kind::NoAccess, "no access"},
      {{KeychainError::Kind::Other, "bad data"}, SecretStoreError::Kind::Other, "other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    auto keychain = std::make_shared<SimKeychain>();
    KeychainSecretStore store(keychain);
    // Set before any call, so each of the three operations below fails with the same error.
    keychain->fail_all(c.error);
    for (auto failure :
         {store.get(kAccount).error(), store.set(kAccount, "x").error(), store.remove(kAccount).error()}) {
      EXPECT_EQ(failure.kind, c.kind);
      EXPECT_EQ(failure.message, c.error.message);
      EXPECT_EQ(ov::backend::keychain_error_kind(failure), c.printed);
    }
  }
}

}  // namespace
}  // namespace orvane
