#include "app/app.h"
#include "app/recording/controller.h"
#include "ov-core/log.h"

namespace orvane::recording {
namespace {
constexpr std::string_view kTarget = "orvane_lib::recording";
}  // namespace

bool RecordingController::request_stop() {
  if (!state->recording.load()) {
    ov::core::log::info(kTarget, "No recording in progress, ignoring stop request");
    return false;
  }
  state->mark_stopped();
  return true;
}

}  // namespace orvane::recording
