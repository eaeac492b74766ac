#pragma once
// The operating-system services the application uses, as one bundle.

#include <memory>

#include "ov-os/accessibility.h"
#include "ov-os/audio_host.h"
#include "ov-os/audio_output.h"
#include "ov-os/keyboard.h"
#include "ov-os/keychain.h"
#include "ov-os/keyboard_layout.h"
#include "ov-os/pasteboard.h"
#include "ov-os/workspace.h"

namespace ov::os {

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
};

}  // namespace ov::os
