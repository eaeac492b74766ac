#pragma once
// The focus memory: which window or application gets the text of a dictation,
// with the last application seen as the fallback when the system cannot say.

#include "app/recording/records.h"

namespace orvane {
class App;
}

namespace orvane::recording {

// Which window or application has the keyboard focus at a start. Blocking.
FocusTarget capture_focus_target(App& app);

}  // namespace orvane::recording
