// The four hotkey roles: binding with fallbacks, the transient cancel key,
// the repaste key, and the user's own choice of accelerator.

#include "ov-hotkey/service/roles.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "ov-core/log.h"
#include "ov-hotkey/service/clash.h"
#include "ov-hotkey/service/hotkey_service.h"
#include "ov-hotkey/service/swallow.h"

namespace ov::hotkey::service {
namespace {

// Messages about the recording hotkey go to the first target; messages about cancel and repaste go
// to the second.
constexpr std::string_view kRecordingTarget = "ov_hotkey::service::recording";
constexpr std::string_view kTransientTarget = "ov_hotkey::service::transient";
constexpr std::string_view kEscape = "Escape";

// Fallbacks tried in order when the configured recording hotkey cannot be bound under Mac key
// naming. register_recording_hotkey picks kRecordingDefaultsControl for any other naming.
constexpr std::string_view kRecordingDefaults[] = {"Fn", "F8", "CommandOrControl+Shift+F8",
                                                   "CommandOrControl+Shift+F9"};
constexpr std::string_view kRecordingDefaultsControl[] = {"CommandOrControl+Space", "F8",
                                                          "CommandOrControl+Shift+Space"};
// Appended after the configured repaste hotkey, skipping any entry whose text equals one already
// listed.
constexpr std::string_view kRepasteDefaults[] = {"F8", "CommandOrControl+Shift+F8"};

// Taken becomes the fixed held-elsewhere text; any other failure already carries its own message.
std::string registrar_failure_text(const backend::macos::RegistrarFailure& failure) {
  if (std::holds_alternative<backend::macos::Taken>(failure)) return std::string(kHeldElsewhereError);
  return std::get<std::string>(failure);
}

}  // namespace

// Copies the user settings while holding the config lock. An absent secondary hotkey becomes the
// empty string, which bind_second_hotkey treats as no second hotkey.
HotkeySettings hotkey_settings_snapshot(core::config::ConfigManager& config) {
  auto locked = config.lock();
  const auto& user = locked.user();
  return HotkeySettings{
      .hotkey = user.hotkey,
      .secondary_hotkey = user.secondary_hotkey.value_or(""),
      .cancel_hotkey = user.cancel_transcription_hotkey,
      .repaste_hotkey = user.repaste_transcription_hotkey,
      .toggle = user.toggle_recording_hotkey,
  };
}

// Normalizes both sides before comparing, so differently written forms of one hotkey count as the
// same. Recording is compared by its bound accelerator when it is bound, since a fallback may
// differ from the setting. For example, asking as Repaste with 'F8' while Recording is bound to
// the F8 fallback returns Recording. The asking role is skipped, and an accelerator that
// normalizes to empty matches nothing.
std::optional<HotkeyRole> role_using_hotkey(const HotkeyBindings& bindings, HotkeyRole asking,
                                            std::string_view accelerator) {
  const std::string form = normalize_accelerator(accelerator);
  if (form.empty()) return std::nullopt;
  const std::pair<HotkeyRole, std::string_view> roles[] = {
      {HotkeyRole::Recording,
       bindings.recording ? std::string_view(bindings.recording->accelerator) : bindings.recording_accelerator},
      {HotkeyRole::Secondary, bindings.secondary_accelerator},
      {HotkeyRole::Cancel, bindings.cancel_accelerator},
      {HotkeyRole::Repaste, bindings.repaste_accelerator},
  };
  for (const auto& [role, text] : roles) {
    if (role != asking && normalize_accelerator(text) == form) return role;
  }
  return std::nullopt;
}

// ------------------------------------------------------------ service: state

void HotkeyService::set_hotkey_settings(const HotkeySettings& settings) {
  // Only stores the texts; unlike replace_settings, it neither rebinds nor reports what needs
  // registering again.
  std::lock_guard lock(bindings_mutex_);
  bindings_.recording_accelerator = settings.hotkey;
  bindings_.secondary_accelerator = settings.secondary_hotkey;
  bindings_.cancel_accelerator = settings.cancel_hotkey;
  bindings_.repaste_accelerator = settings.repaste_hotkey;
  bindings_.toggle = settings.toggle;
}

// Compares old against new before overwriting, so each flag reflects what changed. Repaste is due
// whenever the recording, secondary or cancel text changes, because its candidates are screened
// against those roles. Cancel is due only while cancel_wanted is set. For example, flipping only
// toggle makes recording due and nothing else.
DueRegistrations HotkeyService::replace_settings(const HotkeySettings& settings) {
  std::lock_guard lock(bindings_mutex_);
  auto& b = bindings_;
  const bool cancel_text = b.cancel_accelerator != settings.cancel_hotkey;
  DueRegistrations due;
  due.recording = b.recording_accelerator != settings.hotkey || b.secondary_accelerator != settings.secondary_hotkey ||
                  b.toggle != settings.toggle;
  due.cancel = cancel_text && b.cancel_wanted;
  due.repaste = b.recording_accelerator != settings.hotkey || b.secondary_accelerator != settings.secondary_hotkey ||
                cancel_text || b.repaste_accelerator != settings.repaste_hotkey;
  b.recording_accelerator = settings.hotkey;
  b.secondary_accelerator = settings.secondary_hotkey;
  b.cancel_accelerator = settings.cancel_hotkey;
  b.repaste_accelerator = settings.repaste_hotkey;
  b.toggle = settings.toggle;
  return due;
}

// Returns a copy taken under the lock, so callers read a consistent snapshot.
HotkeyBindings HotkeyService::bindings() const {
  std::lock_guard lock(bindings_mutex_);
  return bindings_;
}

// True only when monitoring has failed and the failure was a missing permission. It is read under
// monitor_mutex_, not the bindings lock.
bool HotkeyService::monitor_lacks_permission() const {
  std::lock_guard lock(monitor_mutex_);
  return monitor_state_ == MonitorState::Failed && permission_failure_;
}

// ensure_monitor yields a running monitor, a failure text, or neither; neither means monitoring
// has not finished starting.
std::expected<void, std::string> HotkeyService::monitor_ready() {
  auto monitor = ensure_monitor(true);
  if (std::holds_alternative<MonitorPtr>(monitor)) return {};
  if (auto* text = std::get_if<std::string>(&monitor)) return std::unexpected(*text);
  return std::unexpected(std::string("hotkey monitoring is still starting"));
}

// Forwards each collected notice to the handler. Every caller builds its notices under the
// bindings lock and calls this only after that lock is released. Any alternative other than the
// four named ones is handled as a clash.
void HotkeyService::deliver_notices(const Notices& notices) {
  for (const auto& n : notices) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, notice::FallbackUsed>) {
            handler_->fallback_used(v.configured, v.fallback, v.message);
          } else if constexpr (std::is_same_v<T, notice::Unavailable>) {
            handler_->hotkeys_unavailable(v.message);
          } else if constexpr (std::is_same_v<T, notice::SaveHotkey>) {
            // The handler reports a failed settings write itself; the binding
            // stands for this run either way.
            (void)handler_->save_hotkey(HotkeyRole::Recording, v.accelerator);
          } else if constexpr (std::is_same_v<T, notice::Notify>) {
            handler_->notify(v.title, v.body);
          } else {
            handler_->clash(v.clash.hotkey, v.clash.label, v.clash.kind);
          }
        },
        n);
  }
}

// ------------------------------------------------------------ binding steps

void HotkeyService::unbind_role(const BindingsLock&, std::optional<RoleBinding>& slot, BindingId id) {
  // Does nothing for an empty slot. The monitor binding is removed only if it was registered and a
  // monitor is running now. Any exclusive claim is released before the slot is cleared.
  if (!slot) return;
  if (slot->registered_with_monitor) {
    if (auto monitor = running_monitor()) monitor->keyboard->remove_binding(id);
  }
  if (slot->swallow) swallow_remove(slot->swallow->role, slot->swallow->hotkey);
  slot.reset();
}

// Validates and parses, then clears the slot before rebinding, so after a later failure the role
// is unbound and callers must restore it. The exclusive claim is optional: failing it only logs,
// and sets held_elsewhere when the failure is Taken. The call fails only when no monitor is
// running and no claim was made, so nothing claimed needs releasing on that path. With a claim but
// no monitor, the binding stands unregistered.
std::expected<void, std::string> HotkeyService::bind_recording_role(const BindingsLock& lock, bool secondary,
                                                                    const std::string& accelerator) {
  if (auto valid = validate_accelerator(accelerator, naming_); !valid) return std::unexpected(valid.error());
  auto binding = parse_binding(accelerator);
  if (!binding) return std::unexpected(binding.error());
  auto& slot = secondary ? bindings_.secondary : bindings_.recording;
  const BindingId id = secondary ? BindingId::Secondary : BindingId::Recording;
  unbind_role(lock, slot, id);

  std::optional<SwallowRegistration> swallow;
  bool held_elsewhere = false;
  if (registrar_) {
    if (auto hotkey = to_registrar_hotkey(*binding)) {
      const SwallowRole role = secondary ? SwallowRole::Secondary : SwallowRole::Recording;
      auto claimed = swallow_add(role, *hotkey);
      if (claimed) {
        swallow = SwallowRegistration{role, *hotkey};
      } else {
        held_elsewhere = std::holds_alternative<backend::macos::Taken>(claimed.error());
        core::log::info(kRecordingTarget, "{}: exclusive use unavailable; key also reaches the focused app",
                        accelerator);
      }
    }
  }

  auto monitor = ensure_monitor(true);
  bool registered = false;
  if (auto* running = std::get_if<MonitorPtr>(&monitor)) {
    (*running)->keyboard->insert_binding(id, *binding, true);
    registered = true;
  } else if (!swallow) {
    const auto* failure = std::get_if<std::string>(&monitor);
    return std::unexpected(fmt::format("Hotkey registration failed: {}. Please restart the application.",
                                       failure ? *failure : std::string("monitoring is still starting")));
  }
  const bool exclusive = swallow.has_value();
  slot = record_recording_hotkey(secondary, accelerator, std::move(swallow), registered, exclusive, held_elsewhere);
  return {};
}

// Binds the second hotkey only when one is set and differs from the recording accelerator in
// force, meaning the bound one or else the setting. A failure only logs, since the second hotkey
// is optional.
void HotkeyService::bind_second_hotkey(const BindingsLock& lock) {
  const std::string& wanted = bindings_.secondary_accelerator;
  if (wanted.empty()) return;
  const std::string& recording =
      bindings_.recording ? bindings_.recording->accelerator : bindings_.recording_accelerator;
  if (wanted == recording) return;
  // Copies the text so that what is passed on is not a reference into bindings_, which the binding
  // steps update.
  const std::string accelerator = wanted;
  if (auto bound = bind_recording_role(lock, true, accelerator); !bound) {
    core::log::warn(kRecordingTarget, "Second recording hotkey {} unavailable ({}) [E-HK-08]", accelerator,
                    short_reason(bound.error()));
  }
}

// Does nothing while no recording hotkey is bound. Otherwise it probes the bound accelerator, in
// the preferences directory when one is given, and appends one Clash notice.
void HotkeyService::add_clash_notice(const BindingsLock&, Notices& notices) {
  if (!bindings_.recording) return;
  const auto& binding = *bindings_.recording;
  ClashNotice clash =
      deps_.preferences_dir
          ? probe_hotkey_clash_in(*deps_.preferences_dir, binding.accelerator, binding.held_by_other_app, naming_)
          : probe_hotkey_clash(binding.accelerator, binding.held_by_other_app, naming_);
  notices.emplace_back(std::in_place_type<notice::Clash>, std::move(clash));
}

// Needs a running monitor, since the cancel key has no exclusive-claim path. It leaves any earlier
// cancel binding in place, so callers unbind first.
std::expected<RoleBinding, std::string> HotkeyService::bind_transient_role(const BindingsLock&,
                                                                           const std::string& accelerator) {
  auto binding = parse_binding(accelerator);
  if (!binding) return std::unexpected(binding.error());
  auto monitor = ensure_monitor(true);
  auto* running = std::get_if<MonitorPtr>(&monitor);
  if (!running) {
    const auto* failure = std::get_if<std::string>(&monitor);
    return std::unexpected(failure ? *failure : std::string("hotkey monitoring is still starting"));
  }
  // Extra modifiers held with the cancel key still cancel.
  (*running)->keyboard->insert_binding(BindingId::Cancel, *binding, false);
  return RoleBinding{accelerator, std::nullopt, true, false};
}

std::expected<RoleBinding, std::string> HotkeyService::bind_repaste(const BindingsLock&,
                                                                    const std::string& accelerator) {
  auto binding = parse_binding(accelerator);
  if (!binding) return std::unexpected(binding.error());
  // Repaste works only as an exclusive claim. Without a registrar, or with a binding the registrar
  // cannot express, it is refused before anything is claimed.
  const auto hotkey = registrar_ ? to_registrar_hotkey(*binding) : std::nullopt;
  if (!hotkey) return std::unexpected(std::string(kNotClaimableError));
  if (auto claimed = swallow_add(SwallowRole::Repaste, *hotkey); !claimed) {
    return std::unexpected(registrar_failure_text(claimed.error()));
  }
  bool registered = false;
  // The claim alone is enough. The monitor binding is added only when a monitor is already
  // running, and registered records whether it was.
  if (auto monitor = running_monitor()) {
    monitor->keyboard->insert_binding(BindingId::Repaste, *binding, true);
    registered = true;
  }
  return RoleBinding{accelerator, SwallowRegistration{SwallowRole::Repaste, *hotkey}, registered, false};
}

// ------------------------------------------------------------ registrations

void HotkeyService::register_recording_hotkey() {
  gestures_->reset_gestures();
  Notices notices;
  {
    // Both recording slots are cleared first so that the configured key and each fallback bind
    // from a clean state. The secondary is bound again later by bind_second_hotkey.
    BindingsLock lock(bindings_mutex_);
    unbind_role(lock, bindings_.recording, BindingId::Recording);
    unbind_role(lock, bindings_.secondary, BindingId::Secondary);
    gestures_->set_mode(bindings_.toggle ? GestureMode::Toggle : GestureMode::Hold);

    const std::string configured = bindings_.recording_accelerator;
    auto bound = bind_recording_role(lock, false, configured);
    bool any = bound.has_value();
    if (!bound) {
      core::log::warn(kRecordingTarget, "Recording hotkey {} unavailable ({}); trying defaults [E-HK-05]", configured,
                      short_reason(bound.error()));
      // Without the permission the configured key may well work later: keep
      // it in the settings and use the default for this run only.
      const bool keep_setting = monitor_lacks_permission() && validate_accelerator(configured, naming_).has_value();
      const auto defaults = naming_ == KeyNaming::Mac ? std::span<const std::string_view>(kRecordingDefaults)
                                                      : std::span<const std::string_view>(kRecordingDefaultsControl);
      // The first default that binds wins. For example, under Mac naming: configured 'F5' fails,
      // 'Fn' fails, and 'F8' binds. That gives a FallbackUsed notice for F5 to F8, and, unless the
      // setting is kept, F8 is stored as recording_accelerator with a SaveHotkey notice.
      for (std::string_view fallback_view : defaults) {
        const std::string fallback(fallback_view);
        auto tried = bind_recording_role(lock, false, fallback);
        if (!tried) {
          core::log::warn(kRecordingTarget, "Default hotkey {} unavailable ({}) [E-HK-07]", fallback,
                          short_reason(tried.error()));
          continue;
        }
        std::string message = fmt::format(fmt::runtime(kFallbackMessage), format_hotkey_display(fallback, naming_));
        notices.emplace_back(std::in_place_type<notice::FallbackUsed>, configured, fallback, std::move(message));
        if (!keep_setting) {
          bindings_.recording_accelerator = fallback;
          notices.emplace_back(std::in_place_type<notice::SaveHotkey>, fallback);
        }
        any = true;
        break;
      }
      if (!any) {
        core::log::error(kRecordingTarget, "No recording hotkey could be set, defaults included [E-HK-06]");
        // Copied from a named string: moving a temporary here trips a false
        // array-bounds warning of g++ 12 in instrumented builds.
        static const std::string message(kNoHotkeyMessage);
        notices.emplace_back(std::in_place_type<notice::Unavailable>, message);
      }
    }
    // The second hotkey and the clash probe run only when some recording hotkey is bound.
    if (any) {
      bind_second_hotkey(lock);
      add_clash_notice(lock, notices);
    }
  }
  deliver_notices(notices);
}

// The previous accelerator is captured before binding because bind_recording_role clears the slot
// first. On failure the previous one is bound again and the error is still returned. An empty
// accelerator unbinds the role and counts as success, since result starts out holding a value.
std::expected<void, std::string> HotkeyService::update_recording_hotkey(bool secondary, std::string accelerator) {
  gestures_->reset_gestures();
  Notices notices;
  std::expected<void, std::string> result;
  {
    BindingsLock lock(bindings_mutex_);
    auto& slot = secondary ? bindings_.secondary : bindings_.recording;
    const std::optional<std::string> previous = slot ? std::optional(slot->accelerator) : std::nullopt;
    if (!accelerator.empty()) {
      result = bind_recording_role(lock, secondary, accelerator);
      if (!result) {
        core::log::warn(kRecordingTarget, "New hotkey {} unavailable ({}); keeping previous [E-HK-09]", accelerator,
                        short_reason(result.error()));
        if (previous) {
          if (auto restored = bind_recording_role(lock, secondary, *previous); !restored) {
            core::log::error(kRecordingTarget, "Could not restore previous hotkey {} ({}) [E-HK-10]", *previous,
                             short_reason(restored.error()));
          }
        }
      }
    } else {
      unbind_role(lock, slot, secondary ? BindingId::Secondary : BindingId::Recording);
    }
    // The settings text changes only when the new binding succeeded. For the primary, the second
    // hotkey is rebound, because whether it is skipped depends on the recording accelerator, and a
    // fresh clash notice is added.
    if (secondary) {
      if (result) bindings_.secondary_accelerator = accelerator;
    } else {
      bind_second_hotkey(lock);
      if (result) bindings_.recording_accelerator = accelerator;
      add_clash_notice(lock, notices);
    }
  }
  deliver_notices(notices);
  return result;
}

// cancel_wanted is stored first because replace_settings reads it. Nothing is rebound when the
// bound accelerator already equals the setting, and nothing is bound on a portal backend or with
// an empty setting. A failing setting is logged once, until a different one fails or one binds.
// Escape is then tried, unless Escape itself was what failed.
void HotkeyService::set_transient_cancel_hotkey(bool on) {
  Notices notices;
  {
    BindingsLock lock(bindings_mutex_);
    bindings_.cancel_wanted = on;
    if (!on) {
      unbind_role(lock, bindings_.cancel, BindingId::Cancel);
    } else {
      const std::string configured = bindings_.cancel_accelerator;
      if (bindings_.cancel && bindings_.cancel->accelerator == configured) return;
      unbind_role(lock, bindings_.cancel, BindingId::Cancel);
      auto monitor = running_monitor();
      const bool portal = monitor && monitor->kind == BackendKind::Portal;
      if (!configured.empty() && !portal) {
        auto bound = bind_transient_role(lock, configured);
        if (bound) {
          bindings_.cancel = std::move(*bound);
          bindings_.last_failing_cancel.reset();
        } else {
          if (bindings_.last_failing_cancel != configured) {
            core::log::warn(kTransientTarget, "Cancel hotkey {} unavailable ({}); using Escape [E-HK-11]", configured,
                            short_reason(bound.error()));
            bindings_.last_failing_cancel = configured;
          }
          if (configured != kEscape) {
            if (auto escape = bind_transient_role(lock, std::string(kEscape))) {
              bindings_.cancel = std::move(*escape);
              notices.emplace_back(
                  std::in_place_type<notice::Notify>, "Cancel hotkey unavailable",
                  fmt::format("Using {} to cancel transcription.", format_hotkey_display(kEscape, naming_)));
            }
          }
        }
      }
    }
  }
  deliver_notices(notices);
}

// The old claim is released before candidates are tried, so this call can claim the configured key
// again. An empty setting leaves repaste off.
void HotkeyService::register_repaste_hotkey() {
  Notices notices;
  {
    BindingsLock lock(bindings_mutex_);
    unbind_role(lock, bindings_.repaste, BindingId::Repaste);
    const std::string configured = bindings_.repaste_accelerator;
    if (configured.empty()) return;
    // For example, configured 'F8' gives F8 then CommandOrControl+Shift+F8, and configured 'F9'
    // gives F9, F8, CommandOrControl+Shift+F8. The duplicate check compares raw text, not
    // normalized forms.
    std::vector<std::string> candidates{configured};
    for (std::string_view fallback : kRepasteDefaults) {
      if (std::find(candidates.begin(), candidates.end(), fallback) == candidates.end()) {
        candidates.emplace_back(fallback);
      }
    }
    bool bound_any = false;
    for (const auto& candidate : candidates) {
      // A candidate already used by recording, secondary or cancel is skipped rather than shared.
      if (role_using_hotkey(bindings_, HotkeyRole::Repaste, candidate)) {
        core::log::warn(kTransientTarget, "Repaste hotkey {} clashes with another hotkey; skipped [E-HK-12]",
                        candidate);
        continue;
      }
      auto bound = bind_repaste(lock, candidate);
      if (!bound) {
        core::log::warn(kTransientTarget, "Repaste hotkey {} unavailable ({}) [E-HK-13]", candidate,
                        short_reason(bound.error()));
        continue;
      }
      bindings_.repaste = std::move(*bound);
      if (candidate != configured) {
        notices.emplace_back(std::in_place_type<notice::Notify>, "Repaste hotkey unavailable",
                             fmt::format("Using {} for repaste instead.", format_hotkey_display(candidate, naming_)));
      }
      bound_any = true;
      break;
    }
    if (!bound_any) {
      core::log::warn(kTransientTarget, "No repaste hotkey could be set (configured {}) [E-HK-14]", configured);
    }
  }
  deliver_notices(notices);
}

// Checks that repaste could take the key without keeping it. A hotkey already in swallow_table_
// counts as claimable at once. Otherwise a trial registration on the main thread is made and
// undone, all under swallow_mutex_.
std::expected<void, std::string> HotkeyService::claimable_for_repaste(const BindingsLock&,
                                                                      std::string_view accelerator) {
  const auto refused = std::unexpected(std::string(kNotClaimableError));
  auto binding = parse_binding(accelerator);
  if (!binding || !registrar_) return refused;
  const auto hotkey = to_registrar_hotkey(*binding);
  if (!hotkey) return refused;
  std::lock_guard swallow_lock(swallow_mutex_);
  if (swallow_table_.contains(hotkey->number())) return {};
  // A trial claim, given back at once.
  if (!register_on_main_thread(*hotkey)) return refused;
  unregister_on_main_thread(*hotkey);
  return {};
}

// Validates by role, stores the new text and rebinds where needed. It then registers repaste again
// for every role, since repaste candidates are screened against the other roles. It saves last, so
// an error from any earlier step leaves the setting unsaved.
HotkeySetOutcome HotkeyService::validate_and_apply_hotkey(HotkeyRole role, std::string_view accelerator_view) {
  const std::string accelerator(accelerator_view);
  const auto invalid = [](std::string text) { return HotkeySetOutcome{HotkeySetStatus::Invalid, std::move(text)}; };
  const auto unavailable = [](std::string text) {
    return HotkeySetOutcome{HotkeySetStatus::Unavailable, std::move(text)};
  };
  switch (role) {
    case HotkeyRole::Recording:
    case HotkeyRole::Secondary:
      // An empty Secondary means removing it and skips validation; an empty Recording is still
      // validated.
      if (!(role == HotkeyRole::Secondary && accelerator.empty())) {
        if (auto valid = validate_accelerator(accelerator, naming_); !valid) return invalid(valid.error());
      }
      if (auto updated = update_recording_hotkey(role == HotkeyRole::Secondary, accelerator); !updated) {
        return unavailable(updated.error());
      }
      break;
    case HotkeyRole::Cancel: {
      if (!accelerator.empty()) {
        if (auto valid = validate_transient_accelerator(accelerator, naming_); !valid) return invalid(valid.error());
        // A non-empty cancel key needs a running monitor, because bind_transient_role binds only
        // through one.
        if (auto ready = monitor_ready(); !ready) return unavailable(ready.error());
      }
      bool rebind = false;
      {
        std::lock_guard lock(bindings_mutex_);
        bindings_.cancel_accelerator = accelerator;
        // Rebinds only while the cancel key is bound; otherwise the new text takes effect the next
        // time cancel is switched on.
        rebind = bindings_.cancel.has_value();
      }
      if (rebind) set_transient_cancel_hotkey(true);
      break;
    }
    case HotkeyRole::Repaste: {
      if (!accelerator.empty()) {
        if (auto valid = validate_transient_accelerator(accelerator, naming_); !valid) return invalid(valid.error());
      }
      // Held until the case block ends, so it is released before register_repaste_hotkey takes
      // bindings_mutex_ again.
      BindingsLock lock(bindings_mutex_);
      if (!accelerator.empty()) {
        if (auto claimable = claimable_for_repaste(lock, accelerator); !claimable) {
          return unavailable(claimable.error());
        }
      }
      bindings_.repaste_accelerator = accelerator;
      break;
    }
  }
  register_repaste_hotkey();
  // A settings write that failed must not be reported as saved.
  if (auto saved = handler_->save_hotkey(role, accelerator); !saved) return unavailable(saved.error());
  return HotkeySetOutcome{HotkeySetStatus::Saved, {}};
}

}  // namespace ov::hotkey::service
