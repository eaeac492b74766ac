/*
 * Builds the one command table once and sends every page call through it. invoke_handler passes
 * the call to dispatch on the lazily built registry. dispatch looks up the name, checks the
 * calling window, drops undeclared argument keys and resolves the app state, then hands the body
 * to the runtime's blocking pool. A refusal answers the responder at once; otherwise the spawned
 * task answers with the body's result, and an exception thrown by the body becomes a rejection
 * carrying its message.
 */
#include "app/commands/registry.h"

#include <algorithm>

#include "ov-core/log.h"

namespace orvane::commands {
namespace {
constexpr std::string_view kTarget = "orvane_lib::commands";
}

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

void Registry::add(Command command) {
  std::string name = command.name;
  // The key is copied out first because the command itself is moved into the map; a second add
  // under the same name overwrites the first.
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* Registry::find(std::string_view name) const {
  // The map's std::less<> comparator lets a string_view look up a std::string key without building
  // a string.
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

void Registry::dispatch(ov::webview::Application& handle, ov::webview::CommandCall call,
                        ov::webview::Responder responder) const {
  const Command* command = find(call.name);
  if (!command) {
    responder.reject(fmt::format("Command {} not found", call.name));
    return;
  }
  // A call from a window not in the list is refused, e.g. an "indicator" call to a command left
  // with the default {"main"}.
  if (std::find(command->windows.begin(), command->windows.end(), call.window) == command->windows.end()) {
    responder.reject(ov::webview::not_allowed_by_acl_text(call.name));
    return;
  }
  // Only the declared keys reach the body.
  Json declared = Json::object();
  for (const auto& key : command->args) {
    // Keys the call lacks are simply left out, and undeclared keys are dropped: args {"url": u,
    // "x": 1} with declared {"url"} become {"url": u}.
    if (auto it = call.args.find(key); it != call.args.end()) declared[key] = std::move(*it);
  }
  call.args = std::move(declared);
  auto app = app_state(handle);
  if (!app) {
    responder.reject("state not managed for field `state` on command `" + call.name + "`");
    return;
  }
  // Bodies may wait on dialogs and other blocking work: they run on the
  // elastic pool, so a command that waits never holds up the others.
  app->runtime->spawn_blocking([app, command, call = std::move(call), responder]() mutable {
    CommandResult result;
    try {
      result = command->body(*app, call.args);
    } catch (const std::exception& e) {
      ov::core::log::error(kTarget, "Command {} failed unexpectedly", call.name);
      // Only std::exception types are caught here; the page receives what() as the rejection text.
      result = std::unexpected(std::string(e.what()));
    }
    responder.answer(std::move(result));
  });
}

const Registry& command_registry() {
  // The static is initialised on the first call only, and C++ makes that initialisation
  // thread-safe. Because add overwrites, a name registered by a later area replaces an earlier
  // one.
  static const Registry registry = [] {
    Registry r;
    register_config_commands(r);
    register_system_commands(r);
    register_indicator_commands(r);
    register_auth_commands(r);
    register_account_commands(r);
    register_paste_commands(r);
    register_dictionary_commands(r);
    register_hotkey_commands(r);
    register_recording_commands(r);
    register_wayland_commands(r);
    register_support_commands(r);
    register_share_commands(r);
    return r;
  }();
  return registry;
}

void invoke_handler(ov::webview::Application& handle, ov::webview::CommandCall call, ov::webview::Responder responder) {
  command_registry().dispatch(handle, std::move(call), std::move(responder));
}

}  // namespace orvane::commands
