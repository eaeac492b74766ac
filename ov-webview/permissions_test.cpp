/*
 * Tests the permission catalogue and its resolution. The first test checks each group's number of
 * allow and deny permissions and the number of operations its default set allows. The second test
 * checks the operations a typical capability yields per window. The last test checks that denials
 * win, that scopes resolve sorted, and that malformed or unknown identifiers are rejected.
 */
#include "ov-webview/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace ov::webview {
namespace {

// The group prefixes passed in end with "|", so "core:app|" cannot also count operations of a
// group whose name merely starts with "core:app".
size_t count_with_prefix(const std::vector<std::string>& ops, std::string_view group) {
  return std::count_if(ops.begin(), ops.end(), [&](const std::string& op) { return op.starts_with(group); });
}

TEST(Permissions, TheCatalogueHoldsEveryGroupWithItsAllowAndDenyPermissions) {
  struct Row {
    size_t allow;
    size_t deny;
    size_t default_set;
  };
  // group → allow / deny permissions and the operations the default set allows.
  const std::map<std::string_view, Row> expected = {
      {"clipboard-manager", {6, 6, 0}}, {"core", {0, 0, 92}},          {"core:app", {15, 15, 8}},
      {"core:event", {4, 4, 4}},        {"core:image", {5, 5, 5}},     {"core:menu", {22, 22, 22}},
      {"core:path", {8, 8, 8}},         {"core:resources", {1, 1, 1}}, {"core:tray", {12, 12, 12}},
      {"core:webview", {18, 18, 4}},    {"core:window", {78, 78, 28}}, {"dialog", {5, 5, 3}},
      {"notification", {16, 16, 16}},   {"opener", {4, 3, 2}},         {"updater", {4, 4, 4}},
  };
  std::map<std::string_view, Row> actual;
  for (const auto& group : permission_catalogue()) {
    // Collapsing the operations into a set shrinks it only if a name repeats.
    EXPECT_TRUE(std::set<std::string_view>(group.operations.begin(), group.operations.end()).size() ==
                group.operations.size())
        << group.name << " lists an operation twice";
    // Resolves the group's default set on its own for one window, so allowed("w") counts exactly
    // what that default grants.
    auto defaults = resolve_capabilities(std::vector<Capability>{
        {.identifier = "x", .windows = {"w"}, .permissions = {std::string(group.name) + ":default"}}});
    ASSERT_TRUE(defaults) << group.name << ": " << defaults.error();
    // The allow count adds the scope permissions to the operations; the deny count is the
    // operations alone.
    actual[group.name] =
        Row{group.operations.size() + group.scopes.size(), group.operations.size(), defaults->allowed("w").size()};
  }
  // A group added to the catalogue without a row in this table fails here.
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [name, row] : expected) {
    ASSERT_TRUE(actual.contains(name)) << name;
    EXPECT_EQ(actual[name].allow, row.allow) << name;
    EXPECT_EQ(actual[name].deny, row.deny) << name;
    EXPECT_EQ(actual[name].default_set, row.default_set) << name;
  }
}

// The 92 operations of core:default plus the two added grants give 94; the window group rises from
// 28 to 29.
TEST(Permissions, TheCoreDefaultsWithDraggingAndTheNotificationQueryMake94Operations) {
  auto acl = resolve_capabilities(std::vector<Capability>{
      {.identifier = "default",
       .windows = {"main", "indicator"},
       .permissions = {"core:default", "core:window:allow-start-dragging", "notification:allow-is-permission-granted"}},
  });
  ASSERT_TRUE(acl) << acl.error();
  for (std::string_view window : {"main", "indicator"}) {
    const auto ops = acl->allowed(window);
    EXPECT_EQ(ops.size(), 94u) << window;
    const std::map<std::string_view, size_t> per_group = {
        {"core:app|", 8},  {"core:event|", 4},     {"core:image|", 5}, {"core:menu|", 22},   {"notification|", 1},
        {"core:path|", 8}, {"core:resources|", 1}, {"core:tray|", 12}, {"core:webview|", 4}, {"core:window|", 29},
    };
    for (const auto& [group, n] : per_group) EXPECT_EQ(count_with_prefix(ops, group), n) << window << " " << group;
    EXPECT_TRUE(acl->denied(window).empty());
    EXPECT_TRUE(acl->scopes(window).empty());
    EXPECT_TRUE(acl->allows(window, "core:window|start_dragging"));
    EXPECT_TRUE(acl->allows(window, "notification|is_permission_granted"));
    for (std::string_view refused : {"notification|notify", "clipboard-manager|read_text", "dialog|message",
                                     "opener|open_url", "updater|check", "core:window|close", "core:app|app_hide"}) {
      EXPECT_FALSE(acl->allows(window, refused)) << window << " " << refused;
    }
  }
  // "settings" is in no capability, so it has no entry at all.
  EXPECT_TRUE(acl->allowed("settings").empty());
  EXPECT_FALSE(acl->allows("settings", "core:app|version"));
}

TEST(Permissions, DenialsWinScopesResolveAndUnknownNamesAreErrors) {
  auto acl = resolve_capabilities(std::vector<Capability>{
      {.identifier = "a", .windows = {"w"}, .permissions = {"opener", "core:window:allow-close"}},
      {.identifier = "b", .windows = {"w"}, .permissions = {"core:window:deny-close", "opener:deny-open-url"}},
  });
  ASSERT_TRUE(acl) << acl.error();
  // Capability b's denial overrides capability a's grant, even though they are separate
  // capabilities.
  EXPECT_FALSE(acl->allows("w", "core:window|close"));
  EXPECT_FALSE(acl->allows("w", "opener|open_url"));
  // Still allowed through opener's default set, which the bare name "opener" expands to.
  EXPECT_TRUE(acl->allows("w", "opener|reveal_item_in_dir"));
  EXPECT_EQ(acl->scopes("w"),
            (std::vector<std::string>{"opener:http://*", "opener:https://*", "opener:mailto:*", "opener:tel:*"}));
  for (std::string_view bad :
       {"core:window:allow-fly", "nothing:default", "core:app:allow-version:extra", "", "opener:deny-default-urls"}) {
    EXPECT_FALSE(resolve_capabilities(
        std::vector<Capability>{{.identifier = "x", .windows = {"w"}, .permissions = {std::string(bad)}}}))
        << bad;
  }
  EXPECT_TRUE(is_builtin_operation("core:window|close"));
  EXPECT_FALSE(is_builtin_operation("get_config"));
}

}  // namespace
}  // namespace ov::webview
