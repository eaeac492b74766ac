// Keyboard access under a Linux Wayland desktop. This application never runs
// in such a session, so the page never offers these steps; the commands still
// answer, at once, and change nothing.

#include "app/commands/registry.h"

namespace orvane::commands {

void register_wayland_commands(Registry& registry) {
  // The setup and its undo have nothing to do here, so they send no progress.
  registry.add(Command{.name = "run_wayland_setup", .body = [](App&, const Json&) -> CommandResult { return Json(); }});
  registry.add(Command{.name = "run_wayland_undo", .body = [](App&, const Json&) -> CommandResult { return Json(); }});
  // The page ignores a null status.
  registry.add(Command{.name = "get_wayland_dependency_status",
                       .body = [](App&, const Json&) -> CommandResult { return Json(); }});
  // Keyboard control needs no grant outside a Wayland session.
  registry.add(Command{.name = "request_keyboard_control",
                       .body = [](App&, const Json&) -> CommandResult { return Json{{"granted", true}}; }});
  registry.add(Command{.name = "test_wayland_paste", .body = [](App&, const Json&) -> CommandResult {
                         return failure_answer("Wayland test paste is only available on Linux.");
                       }});
}

}  // namespace orvane::commands
