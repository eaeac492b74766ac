/*
 * Defines Backend's floating-panel, script and pointer operations for backends that lack them.
 * Each fallible operation returns the one error text "unsupported by this backend", built by a
 * small template whose result type defaults to the empty Result<>.
 */
#include "ov-webview/panel.h"

#include "ov-webview/backend.h"

namespace ov::webview {
namespace {
// T picks the success type of the Result, so one helper serves Result<>, Result<PanelConversion>,
// Result<uint64_t> and Result<PointerPosition>.
template <class T = void>
Result<T> unsupported() {
  return std::unexpected(std::string("unsupported by this backend"));
}
}  // namespace

// Backends without floating panels or pointer access.
Result<> Backend::set_position(const std::string&, double, double) { return unsupported(); }
Result<> Backend::set_always_on_top(const std::string&, bool) { return unsupported(); }
Result<> Backend::set_visible_on_all_workspaces(const std::string&, bool) { return unsupported(); }
Result<> Backend::set_focusable(const std::string&, bool) { return unsupported(); }
Result<> Backend::set_ignore_cursor_events(const std::string&, bool) { return unsupported(); }
Result<> Backend::eval_script(const std::string&, const std::string&) { return unsupported(); }
Result<> Backend::set_has_shadow(const std::string&, bool) { return unsupported(); }
Result<PanelConversion> Backend::make_nonactivating_panel(const std::string&) { return unsupported<PanelConversion>(); }
Result<> Backend::set_alpha(const std::string&, double) { return unsupported(); }
Result<> Backend::set_window_level(const std::string&, int64_t) { return unsupported(); }
Result<uint64_t> Backend::collection_behavior(const std::string&) { return unsupported<uint64_t>(); }
Result<> Backend::set_collection_behavior(const std::string&, uint64_t) { return unsupported(); }
Result<> Backend::order_front_regardless(const std::string&) { return unsupported(); }
Result<PointerPosition> Backend::cursor_position() { return unsupported<PointerPosition>(); }
// This query cannot fail, so it reports an empty button mask: no bit is set, and testing
// kLeftMouseButton reads as not pressed.
uint32_t Backend::pressed_mouse_buttons() { return 0; }

}  // namespace ov::webview
