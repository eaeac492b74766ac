// Settings and page-readiness commands.

#include "app/account.h"
#include "app/commands/registry.h"
#include "app/window.h"
#include "ov-backend/auth.h"
#include "ov-core/log.h"

namespace orvane::commands {
namespace {

constexpr std::string_view kTarget = "orvane_lib::commands::config";

// The page listens from now on: tell it who is signed in, then release what
// was held. The sign-in state queues behind the held events.
CommandResult renderer_ready(App& app, const Json&) {
  ov::core::log::info(kTarget, "Main window loaded");
  emit_main(app, "auth-state-changed", auth_state_json(ov::backend::current_user(app.auth())));
  flush_main_event_queue(app);
  return Json();
}

}  // namespace

void register_config_commands(Registry& registry) {
  registry.add(Command{.name = "renderer_ready", .body = renderer_ready});
}

}  // namespace orvane::commands
