// The source tree's own rules, checked on the files themselves: a log line's
// target leads to the code that wrote it, and the application's folders
// include only what their place allows.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = OV_SOURCE_DIR;

// Folders of product code, by the crate name their targets start with.
const std::vector<std::pair<std::string_view, std::string_view>> kCrates = {
    {"orvane_lib", "app"},        {"ov_core", "ov-core"},       {"ov_os", "ov-os"},
    {"ov_audio", "ov-audio"},     {"ov_hotkey", "ov-hotkey"},   {"ov_platform", "ov-platform"},
    {"ov_backend", "ov-backend"}, {"ov_webview", "ov-webview"},
};

// Rooms: folders of app/ that only group its modules for the reader. The log
// targets are fixed texts that were given before the rooms, so a target never
// names a room; it is read as if the room were not there (app/ui/tray.cpp
// is the file of "orvane_lib::tray", app/account/sync/ the folder of
// "orvane_lib::sync").
const std::vector<std::string_view> kRooms = {"app/account/", "app/entry/", "app/install/", "app/speech/", "app/ui/"};

// `path` as the targets see it: with its room, if any, left out.
std::string without_room(const std::string& path) {
  for (std::string_view room : kRooms) {
    if (path.starts_with(room)) return "app/" + path.substr(room.size());
  }
  return path;
}

// Files that log under a target naming neither them nor a folder of theirs,
// each for a reason of its own.
const std::set<std::pair<std::string, std::string>> kElsewhere = {
    // The entry point reports the failures that keep start-up from running,
    // and names the target every thread's failure line logs under.
    {"app/entry/lib.cpp", "orvane_lib::startup"},
    // The hotkey roles log under role names that are not modules of their own.
    {"ov-hotkey/service/hotkey_service.cpp", "ov_hotkey::service::recording"},
    {"ov-hotkey/service/roles.cpp", "ov_hotkey::service::recording"},
    {"ov-hotkey/service/roles.cpp", "ov_hotkey::service::transient"},
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// Whether `target` ("crate::a::b") names the file at `path` (relative to the
// root, with extension) or a folder it sits in: crate::a::b is the file
// a/b.{h,cpp} of the crate's folder or anything under its folder a/b/. A
// type-named last part ("orvane_lib::Indicator") names its module's folder.
bool target_names(std::string_view target, const std::string& path) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t end = target.find("::", start);
    parts.emplace_back(target.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  auto crate = std::find_if(kCrates.begin(), kCrates.end(), [&](const auto& c) { return c.first == parts.front(); });
  if (crate == kCrates.end()) return false;
  std::string named(crate->second);
  for (size_t i = 1; i < parts.size(); ++i) named += "/" + parts[i];
  named = lower(named);
  const std::string file = lower(without_room(path));
  const std::string stem = file.substr(0, file.rfind('.'));
  return stem == named || file.starts_with(named + "/");
}

bool is_product_source(const fs::path& relative) {
  const std::string name = relative.filename().string();
  if (relative.extension() != ".cpp" && relative.extension() != ".h") return false;
  for (std::string_view suffix : {"_test.cpp", "_bench.cpp", "_fuzz.cpp"}) {
    if (name.ends_with(suffix)) return false;
  }
  for (const auto& part : relative) {
    if (part == "testing") return false;
  }
  return true;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(LogTargets, ATargetNamesItsFileOrAFolderAroundIt) {
  struct Case {
    std::string_view target;
    std::string path;
    bool names;
  };
  const Case cases[] = {
      {"orvane_lib::recording::inserter", "app/recording/inserter.cpp", true},
      {"orvane_lib::recording::inserter", "app/recording/inserter.h", true},
      {"orvane_lib::recording::processor", "app/recording/processor/insertion.cpp", true},
      {"orvane_lib::recording", "app/recording/stop.cpp", true},
      {"orvane_lib::Indicator", "app/indicator/window.cpp", true},
      {"ov_backend::auth", "ov-backend/auth.cpp", true},
      {"orvane_lib::tray", "app/ui/tray.cpp", true},
      {"orvane_lib::sync", "app/account/sync/prefs_sync.cpp", true},
      {"orvane_lib::startup", "app/entry/startup/mac_startup.cpp", true},
      {"orvane_lib::recording::processor", "app/recording/kept.cpp", false},
      {"orvane_lib::recording", "app/recordings.cpp", false},
      {"orvane_lib::app", "app/ui/window.h", false},
      {"ov_backend::auth", "app/commands/auth.cpp", false},
      {"orvane_lib::commands::system", "app/commands/share.cpp", false},
      {"elsewhere::auth", "elsewhere/auth.cpp", false},
      // A room is no module: neither its name nor a sibling's leads into it.
      {"orvane_lib::ui", "app/ui/tray.cpp", false},
      {"orvane_lib::ui::tray", "app/ui/tray.cpp", false},
      {"orvane_lib::account", "app/account/secret_store.cpp", false},
      {"orvane_lib::account", "app/account/account.cpp", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_names(c.target, c.path), c.names) << c.target << " for " << c.path;
  }
}

TEST(LogTargets, EveryFileLogsUnderItsOwnModule) {
  const std::regex target_literal(R"re("((?:orvane_lib|ov_[a-z]+)(?:::[A-Za-z_]+)*)")re");
  ASSERT_TRUE(fs::is_directory(kRoot / "app")) << "the source tree was not found at " << kRoot;
  std::vector<std::string> strays;
  for (const auto& [crate, folder] : kCrates) {
    for (const auto& entry : fs::recursive_directory_iterator(kRoot / folder)) {
      if (!entry.is_regular_file()) continue;
      const fs::path relative = fs::relative(entry.path(), kRoot);
      if (!is_product_source(relative)) continue;
      const std::string text = read_text(entry.path());
      const std::string path = relative.generic_string();
      std::set<std::string> targets;
      for (std::sregex_iterator it(text.begin(), text.end(), target_literal), end; it != end; ++it) {
        targets.insert((*it)[1].str());
      }
      for (const auto& target : targets) {
        if (target_names(target, path) || kElsewhere.contains({path, target})) continue;
        strays.push_back(path + " logs under " + target);
      }
    }
  }
  std::ostringstream list;
  for (const auto& stray : strays) list << "\n  " << stray;
  EXPECT_TRUE(strays.empty()) << "move the code to the file or folder its target names:" << list.str();
}

// Each folder of the application stays one layer: the page commands call the
// others and nothing calls them but the entry that registers them; the
// recording never reaches the page commands or the main window's code (it
// asks for the main window through the links it is given). The dictation and
// the rooms of the account and the installation know each other only through
// App's service slots: the recording learns of sign-in from the service
// client, the updater asks whether a dictation runs through the recording
// service, the account hands a kept take to it the same way.
TEST(FolderRules, EachFolderIncludesOnlyWhatItsPlaceAllows) {
  struct Rule {
    std::string_view folder;  // the files it applies to (all of app/ when empty)
    std::string_view banned;  // an include path prefix
    std::string_view except;  // a file that may include it anyway
  };
  const Rule rules[] = {
      {"", "app/commands/", "app/entry/lib.cpp"},
      {"app/recording/", "app/commands/", ""},
      {"app/recording/", "app/ui/main_window.h", ""},
      {"app/recording/", "app/account/", ""},
      {"app/recording/", "app/install/", ""},
      {"app/account/", "app/recording/", ""},
      {"app/install/", "app/recording/", ""},
  };
  ASSERT_TRUE(fs::is_directory(kRoot / "app")) << "the source tree was not found at " << kRoot;
  const std::regex include_line(R"re(#include "([^"]+)")re");
  std::vector<std::string> broken;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "app")) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), kRoot);
    if (!is_product_source(relative)) continue;
    const std::string path = relative.generic_string();
    const std::string text = read_text(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), include_line), end; it != end; ++it) {
      const std::string included = (*it)[1].str();
      for (const auto& rule : rules) {
        // A folder's own files include each other freely.
        const bool applies = path.starts_with(rule.folder) && !path.starts_with(rule.banned);
        if (!applies || !included.starts_with(rule.banned) || path == rule.except) continue;
        broken.push_back(path + " includes " + included);
      }
    }
  }
  std::ostringstream list;
  for (const auto& line : broken) list << "\n  " << line;
  EXPECT_TRUE(broken.empty()) << "route the call through an interface the folder already has:" << list.str();
}

// No two folders of the application include each other, so that each one
// stands on the others it uses and a reader can tell which is above which.
// Counted over product files by the folder right under app/ (a room or a
// module alike); the App's own files at the top of app/ are left out, as
// every module includes them and they include the modules' headers.
TEST(FolderRules, NoTwoFoldersIncludeEachOther) {
  ASSERT_TRUE(fs::is_directory(kRoot / "app")) << "the source tree was not found at " << kRoot;
  const std::regex include_line(R"re(#include "app/([^/"]+)/[^"]+")re");
  // (including folder, included folder) -> one including file and its include.
  std::map<std::pair<std::string, std::string>, std::string> uses;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot / "app")) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), kRoot);
    if (!is_product_source(relative) || std::distance(relative.begin(), relative.end()) < 3) continue;
    const std::string folder = std::next(relative.begin())->string();
    const std::string text = read_text(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), include_line), end; it != end; ++it) {
      const std::string included = (*it)[1].str();
      if (included == folder) continue;
      uses.try_emplace({folder, included}, relative.generic_string() + " includes " + (*it)[0].str().substr(9));
    }
  }
  std::vector<std::string> pairs;
  for (const auto& [edge, example] : uses) {
    const auto& [from, to] = edge;
    auto back = uses.find({to, from});
    if (from < to && back != uses.end()) {
      pairs.push_back("app/" + from + "/ and app/" + to + "/: " + example + "; " + back->second);
    }
  }
  std::ostringstream list;
  for (const auto& pair : pairs) list << "\n  " << pair;
  EXPECT_TRUE(pairs.empty()) << "these folders include each other; move what one of them needs of the other "
                                "down to it or to a folder below both:"
                             << list.str();
}

}  // namespace
}  // namespace orvane
