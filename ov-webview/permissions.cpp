/*
 * Defines the permission catalogue as constexpr arrays of string_views and resolves capabilities
 * into a per-window Acl. resolve_capabilities expands each permission identifier of a capability
 * through expand. expand splits the identifier at its last colon, finds the group, and then
 * follows a default set recursively, records an allow or deny of one operation under its
 * "<group>|<op>" name, or records a scope's URL patterns prefixed with the group. Each
 * capability's result is merged into every window it lists. Acl queries then let any denial of an
 * operation override any grant of it. The PermissionGroup spans point into static arrays, so they
 * stay valid for the whole program.
 */
#include "ov-webview/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>

namespace ov::webview {
namespace {

using namespace std::string_view_literals;

// --- the catalogue -------------------------------------------------------------
// clang-format off

constexpr std::array kClipboardOps = {"read_text"sv,  "write_text"sv, "read_image"sv,
                                      "write_image"sv, "write_html"sv, "clear"sv};

// Fifteen operations, of which the default set below allows eight. Showing or hiding the app,
// theming, dock visibility and data stores need their own allow permissions.
constexpr std::array kAppOps = {
    "version"sv,      "name"sv,       "framework_version"sv,   "identifier"sv,          "bundle_type"sv,
    "register_listener"sv, "remove_listener"sv, "supports_multiple_windows"sv, "app_show"sv, "app_hide"sv,
    "default_window_icon"sv, "set_app_theme"sv, "set_dock_visibility"sv, "fetch_data_store_identifiers"sv,
    "remove_data_store"sv};
// Relative identifiers: expand prefixes them with "core:app:" before looking them up.
constexpr std::array kAppDefault = {"allow-version"sv,         "allow-name"sv,
                                    "allow-framework-version"sv, "allow-identifier"sv,
                                    "allow-bundle-type"sv,     "allow-register-listener"sv,
                                    "allow-remove-listener"sv, "allow-supports-multiple-windows"sv};

// No listed default set; the group is marked kAll in the catalogue, so its default allows all four
// operations.
constexpr std::array kEventOps = {"listen"sv, "unlisten"sv, "emit"sv, "emit_to"sv};

constexpr std::array kImageOps = {"new"sv, "from_bytes"sv, "from_path"sv, "rgba"sv, "size"sv};

constexpr std::array kMenuOps = {
    "new"sv,         "append"sv,           "prepend"sv,           "insert"sv,
    "remove"sv,      "remove_at"sv,        "items"sv,             "get"sv,
    "popup"sv,       "create_default"sv,   "set_as_app_menu"sv,   "set_as_window_menu"sv,
    "text"sv,        "set_text"sv,         "is_enabled"sv,        "set_enabled"sv,
    "set_accelerator"sv, "set_as_windows_menu_for_app"sv, "set_as_help_menu_for_app"sv, "is_checked"sv,
    "set_checked"sv, "set_icon"sv};

constexpr std::array kPathOps = {"resolve_directory"sv, "resolve"sv, "normalize"sv, "join"sv,
                                 "dirname"sv,           "extname"sv, "basename"sv,  "is_absolute"sv};

constexpr std::array kResourcesOps = {"close"sv};

constexpr std::array kTrayOps = {"new"sv,         "get_by_id"sv,   "remove_by_id"sv,       "set_icon"sv,
                                 "set_menu"sv,    "set_tooltip"sv, "set_title"sv,          "set_visible"sv,
                                 "set_temp_dir_path"sv, "set_icon_as_template"sv, "set_show_menu_on_left_click"sv,
                                 "get_rect"sv};

// Eighteen operations. Creating, closing, resizing, reparenting, printing and clearing data are
// not in the default set below.
constexpr std::array kWebviewOps = {
    "get_all_webviews"sv,  "webview_position"sv,  "webview_size"sv,       "internal_toggle_devtools"sv,
    "create_webview"sv,    "create_webview_window"sv, "webview_close"sv,  "webview_show"sv,
    "webview_hide"sv,      "set_webview_size"sv,  "set_webview_position"sv, "set_webview_focus"sv,
    "set_webview_zoom"sv,  "set_webview_background_color"sv, "set_webview_auto_resize"sv, "reparent"sv,
    "clear_all_browsing_data"sv, "print"sv};
// The read-only operations.
constexpr std::array kWebviewDefault = {"allow-get-all-webviews"sv, "allow-webview-position"sv,
                                        "allow-webview-size"sv, "allow-internal-toggle-devtools"sv};

// The read-only and changing headings are for readers only; expand treats all 78 operations alike.
constexpr std::array kWindowOps = {
    // read-only
    "get_all_windows"sv, "scale_factor"sv, "inner_position"sv, "outer_position"sv, "inner_size"sv,
    "outer_size"sv, "is_fullscreen"sv, "is_minimized"sv, "is_maximized"sv, "is_focused"sv, "is_decorated"sv,
    "is_resizable"sv, "is_maximizable"sv, "is_minimizable"sv, "is_closable"sv, "is_visible"sv, "is_enabled"sv,
    "is_always_on_top"sv, "title"sv, "current_monitor"sv, "primary_monitor"sv, "monitor_from_point"sv,
    "available_monitors"sv, "cursor_position"sv, "theme"sv, "activity_name"sv, "scene_identifier"sv,
    "internal_toggle_maximize"sv,
    // changing
    "create"sv, "close"sv, "destroy"sv, "center"sv, "request_user_attention"sv, "set_enabled"sv,
    "set_resizable"sv, "set_maximizable"sv, "set_minimizable"sv, "set_closable"sv, "set_title"sv, "maximize"sv,
    "unmaximize"sv, "toggle_maximize"sv, "minimize"sv, "unminimize"sv, "show"sv, "hide"sv, "set_decorations"sv,
    "set_shadow"sv, "set_effects"sv, "set_always_on_top"sv, "set_always_on_bottom"sv,
    "set_visible_on_all_workspaces"sv, "set_content_protected"sv, "set_size"sv, "set_min_size"sv,
    "set_max_size"sv, "set_size_constraints"sv, "set_position"sv, "set_fullscreen"sv, "set_simple_fullscreen"sv,
    "set_focus"sv, "set_focusable"sv, "set_skip_taskbar"sv, "set_cursor_grab"sv, "set_cursor_visible"sv,
    "set_cursor_icon"sv, "set_cursor_position"sv, "set_ignore_cursor_events"sv, "start_dragging"sv,
    "start_resize_dragging"sv, "set_progress_bar"sv, "set_badge_count"sv, "set_badge_label"sv,
    "set_overlay_icon"sv, "set_icon"sv, "set_title_bar_style"sv, "set_theme"sv, "set_background_color"sv};
// The read-only operations and the internal maximize toggle.
constexpr std::array kWindowDefault = {
    "allow-get-all-windows"sv, "allow-scale-factor"sv, "allow-inner-position"sv, "allow-outer-position"sv,
    "allow-inner-size"sv, "allow-outer-size"sv, "allow-is-fullscreen"sv, "allow-is-minimized"sv,
    "allow-is-maximized"sv, "allow-is-focused"sv, "allow-is-decorated"sv, "allow-is-resizable"sv,
    "allow-is-maximizable"sv, "allow-is-minimizable"sv, "allow-is-closable"sv, "allow-is-visible"sv,
    "allow-is-enabled"sv, "allow-is-always-on-top"sv, "allow-title"sv, "allow-current-monitor"sv,
    "allow-primary-monitor"sv, "allow-monitor-from-point"sv, "allow-available-monitors"sv,
    "allow-cursor-position"sv, "allow-theme"sv, "allow-activity-name"sv, "allow-scene-identifier"sv,
    "allow-internal-toggle-maximize"sv};

// Every entry contains a colon, so expand uses it as an absolute identifier. Together these
// defaults allow 8+4+5+22+8+1+12+4+28 = 92 operations.
constexpr std::array kCoreDefault = {"core:app:default"sv,   "core:event:default"sv,     "core:image:default"sv,
                                     "core:menu:default"sv,  "core:path:default"sv,      "core:resources:default"sv,
                                     "core:tray:default"sv,  "core:webview:default"sv,   "core:window:default"sv};

constexpr std::array kDialogOps = {"message"sv, "ask"sv, "confirm"sv, "open"sv, "save"sv};
// ask and confirm are operations of the group but are left out of the default set.
constexpr std::array kDialogDefault = {"allow-message"sv, "allow-save"sv, "allow-open"sv};

constexpr std::array kNotificationOps = {
    "notify"sv,       "request_permission"sv, "is_permission_granted"sv, "register_action_types"sv,
    "register_listener"sv, "cancel"sv,        "get_pending"sv,          "remove_active"sv,
    "get_active"sv,   "check_permissions"sv,  "show"sv,                 "batch"sv,
    "list_channels"sv, "delete_channel"sv,    "create_channel"sv,       "permission_state"sv};

constexpr std::array kOpenerOps = {"open_url"sv, "open_path"sv, "reveal_item_in_dir"sv};
// URL patterns; they are recorded as "opener:<pattern>" strings and not matched against anything
// in this file.
constexpr std::array kOpenerDefaultUrls = {"mailto:*"sv, "tel:*"sv, "http://*"sv, "https://*"sv};
// A scope permission has only an allow form, so "opener:deny-default-urls" is an unknown
// permission.
constexpr std::array kOpenerScopes = {ScopePermission{"allow-default-urls", kOpenerDefaultUrls}};
// Mixes two operation permissions and one scope permission. expand tries operations first and
// scopes second, so both kinds resolve.
constexpr std::array kOpenerDefault = {"allow-open-url"sv, "allow-reveal-item-in-dir"sv, "allow-default-urls"sv};

constexpr std::array kUpdaterOps = {"check"sv, "download"sv, "install"sv, "download_and_install"sv};

// The fifth PermissionGroup field; entries that leave it out keep DefaultSet::Listed.
constexpr auto kAll = DefaultSet::AllOperations;
// The order of the entries is the order permission_catalogue returns. The "core" group has no
// operations of its own, only a default set that draws in the other core groups.
const std::array kCatalogue = {
    PermissionGroup{"clipboard-manager", kClipboardOps, {}, {}},
    PermissionGroup{"core", {}, {}, kCoreDefault},
    PermissionGroup{"core:app", kAppOps, {}, kAppDefault},
    PermissionGroup{"core:event", kEventOps, {}, {}, kAll},
    PermissionGroup{"core:image", kImageOps, {}, {}, kAll},
    PermissionGroup{"core:menu", kMenuOps, {}, {}, kAll},
    PermissionGroup{"core:path", kPathOps, {}, {}, kAll},
    PermissionGroup{"core:resources", kResourcesOps, {}, {}, kAll},
    PermissionGroup{"core:tray", kTrayOps, {}, {}, kAll},
    PermissionGroup{"core:webview", kWebviewOps, {}, kWebviewDefault},
    PermissionGroup{"core:window", kWindowOps, {}, kWindowDefault},
    PermissionGroup{"dialog", kDialogOps, {}, kDialogDefault},
    PermissionGroup{"notification", kNotificationOps, {}, {}, kAll},
    PermissionGroup{"opener", kOpenerOps, kOpenerScopes, kOpenerDefault},
    PermissionGroup{"updater", kUpdaterOps, {}, {}, kAll},
};

// clang-format on

const PermissionGroup* find_group(std::string_view name) {
  // A linear scan over the fifteen groups, returning the first whose name matches exactly.
  for (const auto& group : kCatalogue) {
    if (group.name == name) return &group;
  }
  return nullptr;
}

// "reveal_item_in_dir" becomes "reveal-item-in-dir", the form used in permission identifiers.
std::string dashed(std::string_view operation) {
  std::string out(operation);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The expansion of one capability, kept apart so it can be merged into each window the capability
// names.
struct Resolved {
  std::set<std::string, std::less<>> allowed;
  std::set<std::string, std::less<>> denied;
  std::set<std::string, std::less<>> scopes;
};

// Adds what one permission identifier grants; sets are followed through
// (the catalogue has no cycles, `depth` guards against one all the same).
std::expected<void, std::string> expand(std::string_view id, Resolved& out, int depth = 0) {
  // The deepest chain in the catalogue is "core" → "core:default" → "core:app:default" →
  // "core:app:allow-version", which reaches depth 3.
  if (depth > 8) return std::unexpected(fmt::format("permission set {} nests too deeply", id));
  // The group is everything before the last ":".
  const size_t colon = id.rfind(':');
  // For example "opener" becomes "opener:default" at the next depth.
  if (colon == std::string_view::npos) {
    // A bare group name stands for its default set.
    return expand(fmt::format("{}:default", id), out, depth + 1);
  }
  // "core:window:allow-close" splits into "core:window" and "allow-close".
  // "core:app:allow-version:extra" splits into the unknown group "core:app:allow-version".
  const std::string_view group_name = id.substr(0, colon);
  const std::string_view local = id.substr(colon + 1);
  const PermissionGroup* group = find_group(group_name);
  // Also covers the empty identifier: it becomes ":default", whose group name is empty.
  if (!group) return std::unexpected(fmt::format("unknown permission {}", id));
  if (local == "default") {
    // Every operation is recorded under its underscored "<group>|<op>" name; the listed default
    // set is then expanded as well.
    if (group->default_set_kind == DefaultSet::AllOperations) {
      for (std::string_view op : group->operations) out.allowed.insert(builtin_operation_name(group->name, op));
    }
    for (std::string_view member : group->default_set) {
      // A relative member such as "allow-version" becomes "core:app:allow-version"; a member like
      // "core:app:default" is used unchanged.
      const std::string absolute =
          member.find(':') == std::string_view::npos ? fmt::format("{}:{}", group->name, member) : std::string(member);
      // The first failing member stops the expansion and passes its error up unchanged. Entries it
      // already added stay in `out`.
      if (auto ok = expand(absolute, out, depth + 1); !ok) return ok;
    }
    return {};
  }
  // Each operation is tested against both its allow and its deny form, and the first match
  // returns. For example "deny-close" records "core:window|close" in `denied`, stored with
  // underscores.
  for (std::string_view op : group->operations) {
    const std::string name = dashed(op);
    if (local == "allow-" + name) {
      out.allowed.insert(builtin_operation_name(group->name, op));
      return {};
    }
    if (local == "deny-" + name) {
      out.denied.insert(builtin_operation_name(group->name, op));
      return {};
    }
  }
  for (const auto& scope : group->scopes) {
    if (local == scope.name) {
      for (std::string_view url : scope.urls) out.scopes.insert(fmt::format("{}:{}", group->name, url));
      return {};
    }
  }
  return std::unexpected(fmt::format("unknown permission {}", id));
}

}  // namespace

// A view of the static array; nothing is copied.
std::span<const PermissionGroup> permission_catalogue() { return kCatalogue; }

std::string builtin_operation_name(std::string_view group, std::string_view operation) {
  // The "|" keeps the operation apart from a group name that already contains ":", and
  // is_builtin_operation relies on it.
  return fmt::format("{}|{}", group, operation);
}

// Any name containing "|" counts as built-in; "get_config" has none and is an application command.
bool is_builtin_operation(std::string_view call_name) { return call_name.find('|') != std::string_view::npos; }

// The transparent comparators let find and contains take the string_view without building a
// std::string.
bool Acl::allows(std::string_view window, std::string_view operation) const {
  auto it = windows_.find(window);
  // A window that no capability names is allowed nothing.
  if (it == windows_.end()) return false;
  // A denial wins even when it came from a different capability than the grant.
  return it->second.allowed.contains(operation) && !it->second.denied.contains(operation);
}

// Skips denied operations. The result is sorted because it is read in the set's order.
std::vector<std::string> Acl::allowed(std::string_view window) const {
  std::vector<std::string> out;
  if (auto it = windows_.find(window); it != windows_.end()) {
    for (const auto& op : it->second.allowed) {
      if (!it->second.denied.contains(op)) out.push_back(op);
    }
  }
  return out;
}

// Lists denials even for operations that were never granted.
std::vector<std::string> Acl::denied(std::string_view window) const {
  auto it = windows_.find(window);
  return it == windows_.end() ? std::vector<std::string>{}
                              : std::vector<std::string>(it->second.denied.begin(), it->second.denied.end());
}

// Entries have the form "<group>:<pattern>", for example "opener:tel:*". Denials never remove
// scopes.
std::vector<std::string> Acl::scopes(std::string_view window) const {
  auto it = windows_.find(window);
  return it == windows_.end() ? std::vector<std::string>{}
                              : std::vector<std::string>(it->second.scopes.begin(), it->second.scopes.end());
}

std::expected<Acl, std::string> resolve_capabilities(std::span<const Capability> capabilities) {
  Acl acl;
  for (const auto& capability : capabilities) {
    // Starts empty for each capability, so one capability's grants reach only the windows it
    // lists.
    Resolved resolved;
    for (const auto& permission : capability.permissions) {
      // The first unknown permission aborts the whole resolution, with an error such as
      // "capability x: unknown permission nothing:default".
      if (auto ok = expand(permission, resolved); !ok) {
        return std::unexpected(fmt::format("capability {}: {}", capability.identifier, ok.error()));
      }
    }
    // operator[] creates the window's entry on first use. A window named by several capabilities
    // gets the union of their grants, denials and scopes. A capability with no windows adds
    // nothing.
    for (const auto& window : capability.windows) {
      auto& grants = acl.windows_[window];
      grants.allowed.insert(resolved.allowed.begin(), resolved.allowed.end());
      grants.denied.insert(resolved.denied.begin(), resolved.denied.end());
      grants.scopes.insert(resolved.scopes.begin(), resolved.scopes.end());
    }
  }
  return acl;
}

}  // namespace ov::webview
