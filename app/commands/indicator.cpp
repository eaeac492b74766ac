// The indicator page's answers to the wrong-language prompt.

#include "app/commands/registry.h"
#include "app/recording/controller.h"
#include "app/recording/language.h"

namespace orvane::commands {
namespace {

std::shared_ptr<recording::RecordingController> controller_of(App& app) {
  return std::dynamic_pointer_cast<recording::RecordingController>(app.recording_controller.get());
}

CommandResult language_confirm_select(App& app, const Json& args) {
  auto session = optional_arg<std::string>("language_confirm_select", args, "sessionId");
  if (!session) return std::unexpected(session.error());
  auto language = required_arg<std::string>("language_confirm_select", args, "language");
  if (!language) return std::unexpected(language.error());
  if (language->empty()) return std::unexpected("Missing language");
  // Answered at once; the page learns the outcome from what the indicator shows next.
  if (auto controller = controller_of(app)) {
    (void)app.runtime->spawn_blocking([weak = std::weak_ptr(app.shared_from_this()), controller,
                                       session = std::move(*session), language = std::move(*language)] {
      if (auto locked = weak.lock()) recording::language_prompt_selected(*locked, *controller, session, language);
    });
  }
  return Json();
}

CommandResult language_confirm_dismiss(App& app, const Json& args) {
  auto session = optional_arg<std::string>("language_confirm_dismiss", args, "sessionId");
  if (!session) return std::unexpected(session.error());
  if (auto controller = controller_of(app)) recording::language_prompt_dismissed(app, *controller, *session);
  return Json();
}

}  // namespace

void register_indicator_commands(Registry& registry) {
  registry.add(Command{.name = "language_confirm_select", .body = language_confirm_select});
  registry.add(Command{.name = "language_confirm_dismiss", .body = language_confirm_dismiss});
}

}  // namespace orvane::commands
