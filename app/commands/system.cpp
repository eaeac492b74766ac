// System commands of the main page.

#include "app/commands/registry.h"

namespace orvane::commands {

void register_system_commands(Registry& registry) {
  registry.add(Command{.name = "quit_app", .body = [](App& app, const Json&) -> CommandResult {
                         app.quit("menu");
                         return Json();
                       }});
}

}  // namespace orvane::commands
