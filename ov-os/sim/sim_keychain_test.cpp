#include "ov-os/sim/sim_keychain.h"

#include <gtest/gtest.h>

namespace ov::os::sim {
namespace {

using Op = SimKeychain::Operation;

TEST(SimKeychain, StoresReplacesAndDeletesByServiceAndAccount) {
  SimKeychain kc;
  ASSERT_TRUE(kc.set_generic_password("Svc", "acct", "one"));
  ASSERT_TRUE(kc.set_generic_password("Svc", "acct", "two"));
  ASSERT_TRUE(kc.set_generic_password("Other", "acct", "three"));

  EXPECT_EQ(kc.find_generic_password("Svc", "acct").value(), std::optional<std::string>("two"));
  EXPECT_EQ(kc.find_generic_password("Other", "acct").value(), std::optional<std::string>("three"));
  EXPECT_EQ(kc.find_generic_password("Svc", "missing").value(), std::nullopt);
  EXPECT_EQ(kc.item_count(), 2u);

  EXPECT_TRUE(kc.delete_generic_password("Svc", "acct"));
  EXPECT_TRUE(kc.delete_generic_password("Svc", "acct")) << "deleting a missing item succeeds";
  EXPECT_EQ(kc.password("Svc", "acct"), std::nullopt);
  EXPECT_EQ(kc.password("Other", "acct"), "three");
}

TEST(SimKeychain, InjectedFailuresHitOnlyTheirOperationAndCount) {
  SimKeychain kc;
  kc.put("S", "a", "secret");
  kc.fail(Op::Set, {KeychainError::Kind::NoAccess, "no access"}, 2);

  for (int i = 0; i < 2; ++i) {
    auto r = kc.set_generic_password("S", "a", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, KeychainError::Kind::NoAccess);
  }
  EXPECT_EQ(kc.find_generic_password("S", "a").value(), std::optional<std::string>("secret"));
  EXPECT_TRUE(kc.set_generic_password("S", "a", "new")) << "the third call passes";
  EXPECT_EQ(kc.password("S", "a"), "new");

  auto calls = kc.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].failed);
  EXPECT_TRUE(calls[1].failed);
  EXPECT_EQ(calls[2].op, Op::Find);
  EXPECT_FALSE(calls[3].failed);
}

TEST(SimKeychain, FailAllAndLockLastUntilLifted) {
  SimKeychain kc;
  kc.fail_all({KeychainError::Kind::Other, "broken"});
  EXPECT_FALSE(kc.find_generic_password("S", "a"));
  EXPECT_FALSE(kc.set_generic_password("S", "a", "x"));
  EXPECT_FALSE(kc.delete_generic_password("S", "a"));
  kc.recover();
  EXPECT_TRUE(kc.set_generic_password("S", "a", "x"));

  kc.set_locked(true);
  kc.recover();  // a lock is not an injected failure
  auto r = kc.find_generic_password("S", "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, KeychainError::Kind::Platform);
  EXPECT_NE(r.error().message.find("locked"), std::string::npos);
  kc.set_locked(false);
  EXPECT_TRUE(kc.find_generic_password("S", "a"));
}

TEST(SimKeychain, ReadBackMismatchChangesWhatFindReturnsNotWhatIsStored) {
  SimKeychain kc;
  kc.put("S", "a", "abc");
  kc.put("S", "empty", "");
  kc.set_read_back_mismatch(true);
  EXPECT_NE(kc.find_generic_password("S", "a").value(), std::optional<std::string>("abc"));
  EXPECT_NE(kc.find_generic_password("S", "empty").value(), std::optional<std::string>(""));
  EXPECT_EQ(kc.find_generic_password("S", "none").value(), std::nullopt);
  EXPECT_EQ(kc.password("S", "a"), "abc");
  kc.set_read_back_mismatch(false);
  EXPECT_EQ(kc.find_generic_password("S", "a").value(), std::optional<std::string>("abc"));
}

}  // namespace
}  // namespace ov::os::sim
