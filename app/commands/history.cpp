// The main page's history file: the core stores the page's text in
// history.json and hands it back unchanged. The format is the page's own;
// nothing here parses or logs it.

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/commands/registry.h"
#include "ov-core/files.h"
#include "ov-core/text.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;

fs::path history_path(const App& app) { return app.data_dir / "history.json"; }

CommandResult read_history(App& app, const Json&) {
  auto read = run_blocking(app, [path = history_path(app)]() -> std::expected<Json, std::string> {
    auto text = ov::core::read_data_file(path, ov::core::kDataDocumentLimit);
    if (!text) {
      if (text.error() == std::errc::no_such_file_or_directory) return Json();
      return std::unexpected(text.error().message());
    }
    if (!ov::core::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return Json(std::move(*text));
  });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(read->error());
  return std::move(**read);
}

CommandResult write_history(App& app, const Json& args) {
  auto text = required_arg<std::string>("write_history", args, "json");
  if (!text) return std::unexpected(text.error());
  auto written = run_blocking(app, [path = history_path(app), text = std::move(*text)] {
    return ov::core::write_file_atomically(path, text, ov::core::FileAccess::Private);
  });
  if (!written) return std::unexpected(written.error());
  if (!*written) return std::unexpected(written->error().message());
  return Json();
}

CommandResult clear_history(App& app, const Json&) {
  auto removed = run_blocking(app, [path = history_path(app)]() -> std::expected<void, std::string> {
    // unlink, not remove: a directory in the file's place is an error, never removed.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(ov::core::last_error().message());
  });
  if (!removed) return std::unexpected(removed.error());
  if (!*removed) return std::unexpected(removed->error());
  return Json();
}

}  // namespace

void register_history_commands(Registry& registry) {
  registry.add(Command{.name = "read_history", .body = read_history});
  registry.add(Command{.name = "write_history", .args = {"json"}, .body = write_history});
  registry.add(Command{.name = "clear_history", .body = clear_history});
}

}  // namespace orvane::commands
