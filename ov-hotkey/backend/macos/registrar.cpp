#include "ov-hotkey/backend/macos/registrar.h"

#include <fmt/format.h>

#include "ov-hotkey/service/keys.h"

namespace ov::hotkey::backend::macos {
namespace {

std::uint32_t system_modifiers(std::uint32_t modifiers) {
  std::uint32_t out = 0;
  if (modifiers & kRegistrarControl) out |= os::kHotKeyControl;
  if (modifiers & kRegistrarShift) out |= os::kHotKeyShift;
  if (modifiers & kRegistrarAlt) out |= os::kHotKeyOption;
  if (modifiers & kRegistrarSuper) out |= os::kHotKeyCommand;
  return out;
}

std::string status_text(os::HotKeyError error) {
  return fmt::format("the system refused the hot key (status {})", static_cast<std::int32_t>(error));
}

}  // namespace

std::expected<std::unique_ptr<HotkeyRegistrar>, std::string> HotkeyRegistrar::create(
    std::shared_ptr<os::HotKeyRegistrar> system, RegistrarEventSink sink) {
  if (!system) return std::unexpected(std::string("no system hot-key service"));
  std::unique_ptr<HotkeyRegistrar> registrar(new HotkeyRegistrar(std::move(system)));
  registrar->handler_ =
      registrar->system_->install_handler([sink = std::move(sink)](std::uint32_t id, os::HotKeyEventKind kind) {
        sink(id, kind == os::HotKeyEventKind::Pressed);
      });
  if (!registrar->handler_) return std::unexpected(std::string("the hot-key event handler could not be installed"));
  return registrar;
}

std::expected<void, RegistrarFailure> HotkeyRegistrar::register_hotkey(const RegistrarHotkey& hotkey) {
  const auto mac_code = service::mac_keycode_from_key(hotkey.key);
  if (!mac_code) return std::unexpected(RegistrarFailure(std::string("the key has no system key code")));
  std::lock_guard lock(mutex_);
  if (registered_.contains(hotkey.number())) return std::unexpected(RegistrarFailure(Taken{}));
  auto ref = system_->register_hot_key(*mac_code, system_modifiers(hotkey.modifiers), hotkey.number());
  if (!ref) {
    if (ref.error() == os::HotKeyError::AlreadyRegistered) return std::unexpected(RegistrarFailure(Taken{}));
    return std::unexpected(RegistrarFailure(status_text(ref.error())));
  }
  registered_.emplace(hotkey.number(), *ref);
  return {};
}

std::expected<void, std::string> HotkeyRegistrar::unregister_hotkey(const RegistrarHotkey& hotkey) {
  std::lock_guard lock(mutex_);
  auto it = registered_.find(hotkey.number());
  if (it == registered_.end()) return std::unexpected(std::string("the hot key is not registered"));
  const os::HotKeyRef ref = it->second;
  registered_.erase(it);
  if (auto done = system_->unregister_hot_key(ref); !done) return std::unexpected(status_text(done.error()));
  return {};
}

}  // namespace ov::hotkey::backend::macos
