/*
 * Gathers one shared handle to each operating-system service interface in a single struct, so
 * components can be handed the whole set at once. Real and simulated implementations can fill the
 * same struct.
 */
#pragma once
// The operating-system services the application uses, as one bundle.

#include <memory>

#include "ov-os/accessibility.h"
#include "ov-os/audio_host.h"
#include "ov-os/audio_output.h"
#include "ov-os/event_tap.h"
#include "ov-os/hotkey_registrar.h"
#include "ov-os/keyboard.h"
#include "ov-os/keychain.h"
#include "ov-os/keyboard_layout.h"
#include "ov-os/pasteboard.h"
#include "ov-os/workspace.h"
#include "ov-os/microphone_access.h"
#include "ov-os/bundle.h"
#include "ov-os/file_attributes.h"
#include "ov-os/login_items.h"

namespace ov::os {

// Members are shared pointers, so several components may hold the same service object. A
// default-constructed Services holds null in every member, so whoever builds it must fill each
// service a component will use.
struct Services {
  std::shared_ptr<Keyboard> keyboard;
  std::shared_ptr<KeyboardLayouts> layouts;
  std::shared_ptr<InputSources> input_sources;
  std::shared_ptr<Pasteboard> pasteboard;
  std::shared_ptr<Accessibility> accessibility;
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<AudioOutput> audio_output;
  std::shared_ptr<AudioHost> audio_host;
  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<MicrophoneAccess> microphone_access;
  std::shared_ptr<Bundle> bundle;
  std::shared_ptr<FileAttributes> file_attributes;
  std::shared_ptr<EventTaps> event_taps;
  std::shared_ptr<HotKeyRegistrar> hot_keys;
  std::shared_ptr<LoginItems> login_items;
};

}  // namespace ov::os
