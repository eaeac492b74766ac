#pragma once
// The framework's permission model. Pages reach the framework's built-in
// operations through the bridge under the names "<group>|<operation>"
// ("core:window|start_dragging"); a window may call only what the
// capabilities granted to it allow. The catalogue lists every group with its
// permissions: "<group>:allow-<operation>" grants one operation (dashes for
// underscores), its twin "<group>:deny-<operation>" refuses it, a scope
// permission grants a set of URLs, and "<group>:default" is the group's
// default set.

#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov::webview {

// A permission that grants a scope (URL patterns) rather than an operation.
struct ScopePermission {
  std::string_view name;  // "allow-default-urls"
  std::span<const std::string_view> urls;
};

enum class DefaultSet { Listed, AllOperations };

struct PermissionGroup {
  std::string_view name;  // "core:window"
  // Operations, each with an allow and a deny permission.
  std::span<const std::string_view> operations;
  // Scope permissions (allow only).
  std::span<const ScopePermission> scopes;
  // Permission identifiers, relative ("allow-version") or absolute
  // ("core:app:default").
  std::span<const std::string_view> default_set;
  // AllOperations: the default set also allows every operation of the group.
  DefaultSet default_set_kind = DefaultSet::Listed;
};

// Every group the framework knows, in a fixed order.
std::span<const PermissionGroup> permission_catalogue();

// "core:window" + "start_dragging" → "core:window|start_dragging".
std::string builtin_operation_name(std::string_view group, std::string_view operation);
// Whether a bridge call names a built-in operation rather than an
// application command.
bool is_builtin_operation(std::string_view call_name);

// Permissions granted to a set of windows.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

// What the capabilities resolve to, per window.
class Acl {
 public:
  // Whether `window` may call the built-in operation `operation`
  // ("core:window|start_dragging"): granted and not denied.
  bool allows(std::string_view window, std::string_view operation) const;
  // The operations a window may call, sorted.
  std::vector<std::string> allowed(std::string_view window) const;
  std::vector<std::string> denied(std::string_view window) const;
  std::vector<std::string> scopes(std::string_view window) const;

 private:
  friend std::expected<Acl, std::string> resolve_capabilities(std::span<const Capability> capabilities);
  struct Grants {
    std::set<std::string, std::less<>> allowed;
    std::set<std::string, std::less<>> denied;
    std::set<std::string, std::less<>> scopes;
  };
  std::map<std::string, Grants, std::less<>> windows_;
};

// Resolves the capabilities against the catalogue; an unknown permission or
// group is an error.
std::expected<Acl, std::string> resolve_capabilities(std::span<const Capability> capabilities);

}  // namespace ov::webview
