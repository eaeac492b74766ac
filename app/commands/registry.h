#pragma once
// The one registry of the pages' commands: name → argument keys → body →
// the windows allowed to call it. Every call gets an answer: an unknown name,
// a window that may not call the command, an undecodable argument and a
// failing body are all rejections with a text.
//
// Each command is callable from the page that uses it and no other: the
// indicator page's commands from "indicator", every other command from
// "main". A page that could call every command would let the indicator page
// run a shell command (test_hook) or write files (write_history,
// share_save_file).

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/indicator/sender.h"
#include "app/ui/main_window.h"
#include "ov-core/runtime/thread.h"

namespace orvane::commands {

using CommandResult = std::expected<ov::webview::CommandValue, std::string>;

inline const std::vector<std::string> kIndicatorOnly = {std::string(indicator::kIndicatorLabel)};

struct Command {
  std::string name;
  // The argument keys the body reads; the body sees no other key of a call.
  std::vector<std::string> args;
  // Windows whose page may call it; a call from any other window is refused
  // with the ACL text.
  std::vector<std::string> windows = {std::string(kMainWindowLabel)};
  // Runs as a task of the runtime with the call's declared arguments.
  std::function<CommandResult(App& app, const Json& args)> body;
};

class Registry {
 public:
  void add(Command command);
  const Command* find(std::string_view name) const;
  const std::map<std::string, Command, std::less<>>& commands() const { return commands_; }
  // Answers through `responder`: at once for a refusal, else when the body ends.
  void dispatch(ov::webview::Application& handle, ov::webview::CommandCall call,
                ov::webview::Responder responder) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Every command of the application.
const Registry& command_registry();

// The command handler registered with the framework.
void invoke_handler(ov::webview::Application& handle, ov::webview::CommandCall call, ov::webview::Responder responder);

// Argument decoding: a missing or wrongly typed required argument, or a wrongly
// typed optional one, gives the invalid-argument text; null reads as absent.
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason);

template <class T>
std::expected<T, std::string> required_arg(std::string_view command, const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) {
    return std::unexpected(invalid_argument_text(command, key, fmt::format("command {} missing required key {}", command, key)));
  }
  if (it->is_null()) return std::unexpected(invalid_argument_text(command, key, "wrong type"));
  try {
    return it->get<T>();
  } catch (const Json::exception&) {
    return std::unexpected(invalid_argument_text(command, key, "wrong type"));
  }
}

template <class T>
std::expected<std::optional<T>, std::string> optional_arg(std::string_view command, const Json& args,
                                                          std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<T>();
  try {
    return std::optional<T>(it->get<T>());
  } catch (const Json::exception&) {
    return std::unexpected(invalid_argument_text(command, key, "wrong type"));
  }
}

// The answer of an operation whose failure the page shows: {"success": false,
// "error": text}.
inline Json failure_answer(std::string_view error) { return Json{{"success", false}, {"error", std::string(error)}}; }

// Blocking work of a command (dialogs, file access, permission checks, child
// processes): its value, or the text of its failure when it did not run to
// its end. Command bodies already run on the runtime's blocking pool, so the
// work runs right here and holds up no other command.
template <class F>
auto run_blocking(App&, F&& work) -> std::expected<std::invoke_result_t<F&>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      work();
      return {};
    } else {
      return work();
    }
  } catch (...) {
    ov::core::runtime::log_thread_failure();
    return std::unexpected(std::string("the blocking task failed"));
  }
}

// Registration per command area.
void register_config_commands(Registry& registry);
void register_system_commands(Registry& registry);
void register_indicator_commands(Registry& registry);
void register_auth_commands(Registry& registry);
void register_account_commands(Registry& registry);
void register_paste_commands(Registry& registry);
void register_dictionary_commands(Registry& registry);
void register_hotkey_commands(Registry& registry);
void register_recording_commands(Registry& registry);
void register_wayland_commands(Registry& registry);
void register_support_commands(Registry& registry);
void register_share_commands(Registry& registry);

}  // namespace orvane::commands
