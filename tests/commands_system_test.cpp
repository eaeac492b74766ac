// The main page's system commands through the bridge, as the page calls them:
// message boxes, links, settings panes, the Accessibility check with its
// restart of hotkey monitoring, platform facts, hook tests, the Wayland
// stand-ins, the support archive and sharing.

#include <sys/stat.h>
#include <zip.h>

#include <fstream>

#include "app/hotkeys/hotkeys.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using ov::webview::CommandAnswer;

// Flattens a bridge answer into one Json so tests can compare it with EXPECT_EQ. A refused call
// becomes {"rejected": error text}, a Json answer is returned as it is, and any other alternative
// of the answer's variant collapses to {"bytes": true}, so byte contents are never compared here.
Json answer_json(const CommandAnswer& answer) {
  if (!answer) return Json{{"rejected", answer.error()}};
  if (const auto* json = std::get_if<Json>(&*answer)) return *json;
  return Json{{"bytes", true}};
}

// Fixture for the main page's commands. Every test calls start_ready first, so the main page is
// loaded before any command is sent.
class CommandsSystem : public AppFixture {
 protected:
  void start_ready() {
    start();
    ready_main_page();
  }
  // Sends one command as the main page and waits for its answer. Args default to an empty object,
  // so a command sent with no arguments still gets an object; for example, run("alert_dialog")
  // sends {} and yields the missing-key refusal checked below.
  Json run(const std::string& name, Json args = Json::object()) {
    return answer_json(call(*backend, "main", name, std::move(args)));
  }
  // Counts the events pushed to the main page with exactly this name. The Accessibility tests use
  // it to show that settings are resent once or not at all.
  size_t events_named(std::string_view name) const {
    return static_cast<size_t>(std::ranges::count_if(page_events(), [&](const auto& e) { return e.name == name; }));
  }
};

// ------------------------------------------------------------ dialogs

TEST_F(CommandsSystem, DialogsShowTheMessageAndAnswerWithTheChoice) {
  start_ready();
  // An alert answers null once shown and records one box titled with the app's name, with an OK
  // label and no cancel label.
  EXPECT_EQ(run("alert_dialog", Json{{"message", "Mic unplugged"}}), Json());
  auto boxes = backend->message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Orvane");
  EXPECT_EQ(boxes[0].text, "Mic unplugged");
  EXPECT_EQ(boxes[0].ok_label, std::optional<std::string>("OK"));
  EXPECT_EQ(boxes[0].cancel_label, std::nullopt);

  // queue_dialog_answer presets the choice for the next box, so confirm_dialog returns at once
  // with that boolean.
  backend->queue_dialog_answer(true);
  EXPECT_EQ(run("confirm_dialog", Json{{"message", "Remove this hook?"}}), Json(true));
  backend->queue_dialog_answer(false);
  EXPECT_EQ(run("confirm_dialog", Json{{"message", "Remove this hook?"}}), Json(false));
  // The answer waits for the box; closing it without a choice is no.
  auto pending = backend->invoke("main", "confirm_dialog", Json{{"message", "Remove this dictionary entry?"}});
  ASSERT_TRUE(eventually([&] { return backend->open_message_boxes() == 1; }));
  // Checked only after the box is known to be open, so a not-ready answer here means the box is
  // holding it back.
  EXPECT_FALSE(pending->ready());
  ASSERT_TRUE(backend->answer_message_box(false));
  ASSERT_TRUE(eventually([&] { return pending->ready(); }));
  EXPECT_EQ(answer_json(*pending->try_get()), Json(false));
  boxes = backend->message_boxes();
  // Four boxes in all: the alert, the two preset confirms and the one closed without a choice.
  // Index 1 is the first confirm, which carries both OK and Cancel labels.
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[1].ok_label, std::optional<std::string>("OK"));
  EXPECT_EQ(boxes[1].cancel_label, std::optional<std::string>("Cancel"));

  // Arguments are checked before any box is shown; a missing key and a wrong type each get a
  // refusal that names the argument and the command.
  EXPECT_EQ(run("alert_dialog"), Json({{"rejected",
                                        "invalid args `message` for command `alert_dialog`: command "
                                        "alert_dialog missing required key message"}}));
  EXPECT_EQ(run("confirm_dialog", Json{{"message", 3}})["rejected"],
            "invalid args `message` for command `confirm_dialog`: wrong type");
  EXPECT_EQ(backend->message_boxes().size(), 4u) << "a refused call shows no box";
}

// ------------------------------------------------------------ links and panes

TEST_F(CommandsSystem, LinksFollowThePolicyAndReportTheOpenersFailure) {
  start_ready();
  // blocked_lines is a running total, because log_count counts every blocked-link line written so
  // far. After the plain-HTTP case it is 1, after the other-domain case 2, and the mail link
  // leaves it at 2, so the order of cases matters.
  struct Case {
    std::string url;
    Json answer;
    size_t blocked_lines;  // E-CMD-05 so far
  };
  const std::vector<Case> cases = {
      {"https://orvane.app/help", Json{{"success", true}}, 0},
      {"http://orvane.app/help", Json{{"success", false}, {"error", "Only HTTPS URLs are allowed"}}, 1},
      {"https://example.com/", Json{{"success", false}, {"error", "Domain not allowed"}}, 2},
      {"mailto:support@orvane.app", Json{{"success", true}}, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run("open_external_url", Json{{"url", c.url}}), c.answer) << c.url;
    EXPECT_EQ(log_count("Blocked a link to a site that is not allowed ("), c.blocked_lines) << c.url;
  }
  EXPECT_EQ(log_count("Blocked a link to a site that is not allowed (Only HTTPS URLs are allowed) [E-CMD-05]"), 1u);
  // Only the allowed links reach the opener; both blocked URLs are missing from this list.
  EXPECT_EQ(backend->opened_urls(), (std::vector<std::string>{"https://orvane.app/help", "mailto:support@orvane.app"}));

  // set_failure makes the backend's open_url fail with this text. The answer passes the text on to
  // the page, while the log line only records that opening failed.
  backend->set_failure("open_url", "no browser");
  EXPECT_EQ(run("open_external_url", Json{{"url", "https://orvane.app/"}}),
            (Json{{"success", false}, {"error", "no browser"}}));
  EXPECT_EQ(log_count("Could not open a link in the browser [E-CMD-06]"), 1u);
  EXPECT_EQ(log_count("no browser"), 0u) << "the opener's text stays out of the log";

  // A URL of the wrong type is refused by the argument check before the link policy runs.
  EXPECT_EQ(run("open_external_url", Json{{"url", 5}})["rejected"],
            "invalid args `url` for command `open_external_url`: wrong type");
}

TEST_F(CommandsSystem, SettingsPanesOpenTheirSystemSettingsAddress) {
  start_ready();
  EXPECT_EQ(run("open_microphone_privacy_settings"), (Json{{"success", true}}));
  EXPECT_EQ(run("open_mac_accessibility_settings", Json{{"extra", 1}}), (Json{{"success", true}}));
  EXPECT_EQ(
      desktop->opened_urls(),
      (std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
                                "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}));
  // When the desktop refuses to open the address, the answer is success false and carries no error
  // text.
  desktop->set_url_opening_refused(true);
  EXPECT_EQ(run("open_mac_accessibility_settings"), (Json{{"success", false}}));
}

// ------------------------------------------------------------ Accessibility

TEST_F(CommandsSystem, TheStatusCheckNeverPromptsAndTheRequestPromptsOnlyWhileUntrusted) {
  // Untrusted before start so every command sees the same state. before captures any prompts
  // already made during start, so later counts are relative to it.
  desktop->set_accessibility_trusted(false);
  start_ready();
  const int before = desktop->accessibility_prompts();
  // The status check only reports; the request prompts while untrusted. Once trusted, a request
  // leaves the count at before + 1.
  EXPECT_EQ(run("get_mac_accessibility_status"), (Json{{"trusted", false}}));
  EXPECT_EQ(desktop->accessibility_prompts(), before);
  EXPECT_EQ(run("request_mac_accessibility"), (Json{{"trusted", false}}));
  EXPECT_EQ(desktop->accessibility_prompts(), before + 1);
  desktop->set_accessibility_trusted(true);
  EXPECT_EQ(run("request_mac_accessibility"), (Json{{"trusted", true}}));
  EXPECT_EQ(desktop->accessibility_prompts(), before + 1);
}

// Fixture for restarting hotkey monitoring from the Accessibility commands. Hotkeys are enabled
// and listen access is denied before start, so the service comes up with a monitor marked as
// lacking permission.
class CommandsAccessibility : public CommandsSystem {
 protected:
  // Starts with monitoring refused for lack of Input Monitoring.
  void start_unavailable() {
    with_hotkeys = true;
    desktop->input().set_listen_access(ov::os::ListenAccess::Denied);
    start_ready();
    // hotkey_service is filled after start returns; waiting here keeps service() from reading an
    // empty handle.
    ASSERT_TRUE(eventually([&] { return app()->hotkey_service.filled(); }));
    ASSERT_TRUE(service().monitor_lacks_permission());
  }
  // Casts the application's hotkey handle to AppHotkeyService to reach the hotkey service inside
  // it.
  ov::hotkey::service::HotkeyService& service() {
    return std::dynamic_pointer_cast<AppHotkeyService>(app()->hotkey_service.get())->service();
  }
};

TEST_F(CommandsAccessibility, AGrantedCheckBringsMonitoringBackAndResendsTheSettings) {
  start_unavailable();
  // Listen access is granted only after start, so the next status check is what brings monitoring
  // back.
  desktop->input().set_listen_access(ov::os::ListenAccess::Granted);
  // A trusted status check also triggers the restart. It starts a monitor and resends the settings
  // once as config-synced, whose payload must equal the current settings snapshot.
  EXPECT_EQ(run("get_mac_accessibility_status"), (Json{{"trusted", true}}));
  EXPECT_NE(service().running_monitor(), nullptr);
  EXPECT_EQ(events_named("config-synced"), 1u);
  for (const auto& e : page_events()) {
    if (e.name == "config-synced") {
      EXPECT_EQ(e.payload, app()->settings_store->settings_snapshot_json());
    }
  }
  // After the restart the recording hotkey must be registered with the new monitor, not just kept
  // in the bindings.
  const auto bindings = service().bindings();
  ASSERT_TRUE(bindings.recording.has_value());
  EXPECT_TRUE(bindings.recording->registered_with_monitor) << "the recording hotkey is bound to the new monitor";

  // Running monitoring is left alone.
  EXPECT_EQ(run("request_mac_accessibility"), (Json{{"trusted", true}}));
  // Still one event: a request made while a monitor runs neither restarts it nor resends the
  // settings.
  EXPECT_EQ(events_named("config-synced"), 1u);
}

TEST_F(CommandsAccessibility, NothingRestartsWithoutInputMonitoringOrAccessibility) {
  start_unavailable();
  // Captured so the later checks can show that a refused restart leaves the binding exactly as it
  // was, whatever that was.
  const bool bound_before = service().bindings().recording && service().bindings().recording->registered_with_monitor;
  // Input Monitoring still denied.
  EXPECT_EQ(run("get_mac_accessibility_status"), (Json{{"trusted", true}}));
  // Listen access is still denied, so the answer says trusted yet the monitor stays without
  // permission.
  EXPECT_TRUE(service().monitor_lacks_permission());
  // Undetermined, but Accessibility untrusted: no check passes.
  desktop->input().set_listen_access(ov::os::ListenAccess::Unknown);
  desktop->set_accessibility_trusted(false);
  EXPECT_EQ(run("get_mac_accessibility_status"), (Json{{"trusted", false}}));
  EXPECT_TRUE(service().monitor_lacks_permission());
  EXPECT_EQ(events_named("config-synced"), 0u);
  // A restart that is skipped writes no still-unavailable line; that line is written only when an
  // attempt is made and fails, as the next test shows.
  EXPECT_EQ(log_count("Hotkey monitoring still unavailable"), 0u);
  EXPECT_EQ(service().bindings().recording && service().bindings().recording->registered_with_monitor, bound_before);

  // Undetermined with Accessibility trusted goes ahead.
  desktop->set_accessibility_trusted(true);
  EXPECT_EQ(run("get_mac_accessibility_status"), (Json{{"trusted", true}}));
  // Unknown listen access together with trusted Accessibility is enough to restart the monitor and
  // resend the settings once.
  EXPECT_NE(service().running_monitor(), nullptr);
  EXPECT_EQ(events_named("config-synced"), 1u);
}

TEST_F(CommandsAccessibility, AFailedRestartIsLoggedAndStillAnswersTrusted) {
  start_unavailable();
  desktop->input().set_listen_access(ov::os::ListenAccess::Granted);
  // Tap creation now fails, so the restart is attempted and fails. The answer still says trusted,
  // one still-unavailable line is logged, no monitor runs and no settings are resent.
  desktop->input().fail_tap_creation(true);
  EXPECT_EQ(run("get_mac_accessibility_status"), (Json{{"trusted", true}}));
  EXPECT_EQ(log_count("Hotkey monitoring still unavailable ("), 1u);
  EXPECT_EQ(service().running_monitor(), nullptr);
  EXPECT_EQ(events_named("config-synced"), 0u);
}

// ------------------------------------------------------------ platform facts

TEST_F(CommandsSystem, PlatformInfoReportsThePackaging) {
  start_ready();
  // store should be true when SNAP or FLATPAK_ID holds a non-empty value, and an empty value
  // counts as unset. For example, FLATPAK_ID "" with SNAP "x" is true because of SNAP alone.
  struct Case {
    std::map<std::string, std::string> env;
    bool store;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"SNAP", "/snap/orvane/1"}}, true},
      {{{"FLATPAK_ID", ""}}, false},
      {{{"FLATPAK_ID", ""}, {"SNAP", "x"}}, true},
      {{{"FLATPAK_ID", "com.orvane.app"}}, true},
      {{{"SNAP", ""}}, false},
  };
  for (const auto& c : cases) {
    {
      // environment is shared with the running app, so it is swapped under its mutex before the
      // command reads it.
      std::lock_guard lock(environment_mutex);
      environment = c.env;
    }
    const Json info = run("get_platform_info");
    // Compared through dump() so the answer must hold exactly these four fields. Only store
    // changes between cases; platform stays darwin and the other two stay false.
    EXPECT_EQ(
        info.dump(),
        Json({{"platform", "darwin"}, {"isWayland", false}, {"store", c.store}, {"needsKeyboardGrant", false}}).dump());
  }
}

// ------------------------------------------------------------ hook tests

TEST_F(CommandsSystem, HookTestsRunTheCommandAsAHookRuns) {
  start_ready();
  struct Case {
    std::string command;
    Json answer;
  };
  // The cases pin the hook runner's rules. A whitespace-only command is refused without running.
  // Output keeps its newlines. A non-zero exit fails with "Command failed: ", the command and a
  // newline. Output on stderr alone is still a success. On failure, stderr follows the command in
  // the error. Surrounding spaces are harmless, and the hook variable reads "test".
  const std::vector<Case> cases = {
      {" \n\t ", Json{{"ok", false}, {"stdout", ""}, {"stderr", ""}, {"error", "No command provided"}}},
      {"printf 'one\\ntwo\\n'", Json{{"ok", true}, {"stdout", "one\ntwo\n"}, {"stderr", ""}}},
      {"exit 3", Json{{"ok", false}, {"stdout", ""}, {"stderr", ""}, {"error", "Command failed: exit 3\n"}}},
      {"echo warn >&2", Json{{"ok", true}, {"stdout", ""}, {"stderr", "warn\n"}}},
      {"echo oops >&2; exit 1", Json{{"ok", false},
                                     {"stdout", ""},
                                     {"stderr", "oops\n"},
                                     {"error", "Command failed: echo oops >&2; exit 1\noops\n"}}},
      {"  printf \"$ORVANE_HOOK\"  ", Json{{"ok", true}, {"stdout", "test"}, {"stderr", ""}}},
  };
  for (const auto& c : cases) {
    const Json answer = run("test_hook", Json{{"command", c.command}});
    EXPECT_EQ(answer.dump(), c.answer.dump()) << c.command;
  }
  // Without the command key the bridge refuses the call before any hook code runs.
  EXPECT_EQ(run("test_hook")["rejected"],
            "invalid args `command` for command `test_hook`: command test_hook missing required key command");
  // A hook test writes no hook error lines, even for the failing cases.
  EXPECT_EQ(log_count("[E-HOOK-"), 0u) << "a hook test logs nothing";
}

TEST_F(CommandsSystem, AHookTestEndsAtTheUsersTimeLimit) {
  start_ready();
  // invoke keeps the command pending so the test can drive the application's manual clock.
  auto done = backend->invoke("main", "test_hook", Json{{"command", "sleep 30"}});
  // The default limit is 5 s on the application's clock.
  for (int i = 0; i < 200 && !done->ready(); ++i) {
    // Each step moves the clock on by 100 ms and gives the runner up to 10 ms of real time to
    // notice. 200 steps cover 20 s of clock time, well past the limit, so a timeout that ignores
    // this clock fails the ASSERT below.
    clock->advance(100ms);
    (void)eventually([&] { return done->ready(); }, 10ms);
  }
  ASSERT_TRUE(done->ready());
  const Json answer = answer_json(*done->try_get());
  // A timed-out hook reports the same failure shape as a non-zero exit, with empty output.
  EXPECT_EQ(answer, (Json{{"ok", false}, {"stdout", ""}, {"stderr", ""}, {"error", "Command failed: sleep 30\n"}}));
}

// ------------------------------------------------------------ Wayland stand-ins

TEST_F(CommandsSystem, WaylandCommandsAnswerAtOnceAndChangeNothing) {
  start_ready();
  const Json before = app()->settings_store->settings_snapshot_json();
  // Here setup, undo and the status check answer null, keyboard control is reported granted, and
  // test paste is refused with a message. Setup runs twice to show that repeating it is harmless.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"run_wayland_setup", Json()},
      {"run_wayland_setup", Json()},
      {"run_wayland_undo", Json()},
      {"get_wayland_dependency_status", Json()},
      {"request_keyboard_control", Json{{"granted", true}}},
      {"test_wayland_paste", Json{{"success", false}, {"error", "Wayland test paste is only available on Linux."}}},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(run(name).dump(), expected.dump()) << name;
  EXPECT_EQ(events_named("wayland-setup-progress"), 0u);
  EXPECT_EQ(app()->settings_store->settings_snapshot_json(), before);
}

// ------------------------------------------------------------ support archive

namespace fs = std::filesystem;

// One archive entry as read back: its name, its uncompressed bytes, its compression method, and
// the DOS date and time rebuilt from the entry's stored time.
struct ZipEntry {
  std::string name;
  std::string bytes;
  uint16_t method = 0;
  uint16_t dos_date = 0;
  uint16_t dos_time = 0;
};

// The archive's entries in order, read back with the archive library.
std::vector<ZipEntry> read_zip(const fs::path& path) {
  std::vector<ZipEntry> out;
  int error = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency on open, so a malformed archive
  // fails here.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << "not a valid archive: " << path;
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    EXPECT_EQ(zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st), 0);
    // bytes is sized to st.size, the uncompressed size, and zip_fread must return exactly that
    // many bytes.
    ZipEntry entry{.name = st.name, .method = st.comp_method};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(file, nullptr);
    if (file) {
      entry.bytes.resize(st.size);
      EXPECT_EQ(zip_fread(file, entry.bytes.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(file);
    }
    // The DOS date and time as stored in the central directory.
    const time_t mtime = st.mtime;
    struct tm local;
    localtime_r(&mtime, &local);
    // Packs the DOS date with years since 1980 in the top seven bits, the month (1–12) in the next
    // four and the day in the low five. localtime_r undoes libzip's local-time reading of the
    // stored fields, so these values match what was written.
    entry.dos_date = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    // Seconds are stored in two-second units, hence tm_sec / 2; for example, 17:45:31 packs as
    // (17<<11)|(45<<5)|15.
    entry.dos_time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    out.push_back(std::move(entry));
  }
  zip_close(archive);
  return out;
}

// Writes in binary mode so the bytes land exactly as given; the temporary stream closes and
// flushes at the end of the statement.
void write_text(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST_F(CommandsSystem, TheSupportArchiveHoldsTheLogsInRotationOrderAndASummary) {
  start_ready();
  const fs::path dir = data_dir();
  // Written out of order on purpose. The archive must list rotated logs by numeric suffix, so .10
  // comes after .3 rather than between .1 and .3 as text order would place it.
  write_text(dir / "diagnostics.log.3", "third\n");
  write_text(dir / "diagnostics.log.1", "first\n");
  write_text(dir / "diagnostics.log.10", "tenth\n");
  // None of these is a log of ours.
  write_text(dir / "diagnostics.log.bak", "x");
  write_text(dir / "diagnostics.log.", "x");
  write_text(dir / "diagnostics.logs", "x");
  write_text(dir / "diagnostics.log.1a", "x");
  // A folder and a symlink with valid rotated names are left out as well. Only regular files are
  // taken, so .2 and .4 are skipped and the link's target outside the data dir is never read.
  fs::create_directory(dir / "diagnostics.log.2");
  write_text(home / "elsewhere.txt", "not a log");
  fs::create_symlink(home / "elsewhere.txt", dir / "diagnostics.log.4");

  // 2025-03-14T09:30:05.987Z
  clock->set_wall_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(1741944605987)));
  // The archive is named from the wall clock in UTC to the second and goes into a support folder
  // under the data dir.
  const Json answer = run("create_diagnostics_support_bundle");
  const std::string name = "orvane-diagnostics-20250314T093005Z.zip";
  const fs::path path = dir / "support" / name;
  EXPECT_EQ(answer.dump(), Json({{"success", true},
                                 {"archivePath", path.string()},
                                 {"archiveName", name},
                                 {"appVersion", std::string(kAppVersion)},
                                 {"platform", "darwin"}})
                               .dump());

  // The current diagnostics.log, already present after start, comes first; the summary comes last
  // and lists itself among the included files.
  const auto entries = read_zip(path);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  const std::vector<std::string> expected_names = {"diagnostics.log", "diagnostics.log.1", "diagnostics.log.3",
                                                   "diagnostics.log.10", "support-summary.json"};
  // An ASSERT, so the index checks below never read past a short list.
  ASSERT_EQ(names, expected_names);
  EXPECT_EQ(entries[1].bytes, "first\n");
  EXPECT_EQ(entries[2].bytes, "third\n");
  EXPECT_EQ(entries[3].bytes, "tenth\n");
  for (const auto& e : entries) {
    // Every entry is deflated and carries the same fixed date (fields 0, 1, 1) and zero time
    // whatever the clock says, so archives built at different times differ only in their contents.
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.dos_date, (0 << 9) | (1 << 5) | 1) << e.name << ": dated 1980-01-01";
    EXPECT_EQ(e.dos_time, 0) << e.name;
  }

  // The text checks pin the layout: two-space indentation, generatedAt with milliseconds, and no
  // newline after the closing brace.
  const std::string& text = entries.back().bytes;
  EXPECT_TRUE(text.starts_with("{\n  \"bundleVersion\": 1,\n  \"generatedAt\": \"2025-03-14T09:30:05.987Z\",\n"))
      << text;
  EXPECT_TRUE(text.ends_with("    \"support-summary.json\"\n  ]\n}")) << text;
  const Json summary = Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary.items()) keys.push_back(key);
  // The summary's keys must appear in exactly this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"bundleVersion", "generatedAt", "appVersion", "platform", "arch",
                                            "osRelease", "locale", "timezone", "sessionType", "includedFiles"}));
  EXPECT_EQ(summary["platform"], "darwin");
  EXPECT_EQ(summary["arch"], "arm64");
  EXPECT_TRUE(summary["osRelease"].is_string());
  // Locale and timezone may be either a string or null depending on the host; sessionType must be
  // null here.
  EXPECT_TRUE(summary["locale"].is_string() || summary["locale"].is_null());
  EXPECT_TRUE(summary["timezone"].is_string() || summary["timezone"].is_null());
  EXPECT_TRUE(summary["sessionType"].is_null());
  EXPECT_EQ(summary["includedFiles"], Json(expected_names));

  // Shown in the file manager; a file manager that fails changes nothing in the answer.
  auto reveals = [&] {
    std::vector<std::string> out;
    for (const auto& c : backend->calls())
      if (c.op == "reveal_path") out.push_back(c.detail["path"].get<std::string>());
    return out;
  };
  // The new archive is revealed once, by its canonical path, so a data dir reached through links
  // still shows the real location.
  EXPECT_EQ(reveals(), (std::vector<std::string>{fs::canonical(path).string()}));
  backend->set_failure("reveal_path", "no file manager");
  // 13 ms later, which crosses into the next whole second, so the second archive gets its own
  // name.
  clock->set_wall_time(std::chrono::system_clock::time_point(std::chrono::milliseconds(1741944606000)));
  EXPECT_EQ(run("create_diagnostics_support_bundle")["success"], true);
  // A failing file manager is logged with its text, but the answer still reports success and no
  // system error line is written.
  EXPECT_EQ(log_count("in the file manager: no file manager [E-CMD-02]"), 1u);
  EXPECT_EQ(log_count("[E-SYS-01]"), 0u);
}

TEST_F(CommandsSystem, ASupportArchiveThatCannotBeBuiltIsReportedInTheAnswer) {
  start_ready();
  const fs::path dir = data_dir();
  // Something that is not a folder where the archives go.
  write_text(dir / "support", "in the way");
  const Json blocked = run("create_diagnostics_support_bundle");
  EXPECT_EQ(blocked["success"], false);
  EXPECT_TRUE(blocked["error"].is_string() && !blocked["error"].get<std::string>().empty()) << blocked;
  EXPECT_FALSE(blocked.contains("archivePath"));
  EXPECT_EQ(log_count("Support bundle could not be created ("), 1u);
  fs::remove(dir / "support");

  // Without any log (the open log file is unlinked), nothing is created.
  fs::remove(dir / "diagnostics.log");
  EXPECT_EQ(run("create_diagnostics_support_bundle"),
            (Json{{"success", false}, {"error", "No diagnostics logs are available yet."}}));
  // The missing-log check comes first, so not even the support folder is created.
  EXPECT_FALSE(fs::exists(dir / "support"));
}

// ------------------------------------------------------------ sharing

constexpr std::string_view kOnePixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

// Fixture for the share commands. HOME points at the test's home, so Downloads resolves inside it.
class CommandsShare : public CommandsSystem {
 protected:
  void SetUp() override {
    CommandsSystem::SetUp();
    std::lock_guard lock(environment_mutex);
    environment["HOME"] = home.string();
  }
  fs::path downloads() const { return home / "Downloads"; }
  // data defaults to QUJD, which the tests read back as ABC.
  Json save(const std::string& name, const std::string& data = "QUJD") {
    return run("share_save_file", Json{{"filename", name}, {"dataBase64", data}});
  }
};

TEST_F(CommandsShare, SavedFilesGetAFreeNameInDownloads) {
  start_ready();
  fs::create_directory(downloads());
  // A free name is used as asked, the answer gives the full path, and the file is then revealed.
  const Json saved = save("orvane-card.png");
  EXPECT_EQ(saved, (Json{{"success", true}, {"path", (downloads() / "orvane-card.png").string()}}));
  EXPECT_EQ(ov::core::read_file(downloads() / "orvane-card.png").value_or(""), "ABC");

  write_text(downloads() / "orvane-card-2.png", "older");
  // Suffixes -2, -3 and so on are tried before the extension until one is free. With the plain
  // name and -2 taken, this save lands on -3.
  EXPECT_EQ(save("orvane-card.png")["path"], (downloads() / "orvane-card-3.png").string());
  EXPECT_EQ(ov::core::read_file(downloads() / "orvane-card.png").value_or(""), "ABC") << "never overwritten";
  EXPECT_EQ(ov::core::read_file(downloads() / "orvane-card-2.png").value_or(""), "older");

  // Any existing entry makes a name taken, even a folder.
  fs::create_directory(downloads() / "orvane-folder.png");
  EXPECT_EQ(save("orvane-folder.png")["path"], (downloads() / "orvane-folder-2.png").string());

  // A link whose target is missing is taken too: the write never follows it.
  fs::create_symlink(home / "outside.png", downloads() / "orvane-link.png");
  // The dangling link counts as taken. The save goes to the -2 name, and the link's missing target
  // is never created.
  EXPECT_EQ(save("orvane-link.png")["path"], (downloads() / "orvane-link-2.png").string());
  EXPECT_FALSE(fs::exists(home / "outside.png"));

  size_t reveals = 0;
  for (const auto& c : backend->calls()) reveals += c.op == "reveal_path";
  // Four saves succeeded, and each one was revealed once.
  EXPECT_EQ(reveals, 4u);
}

TEST_F(CommandsShare, SaveRequestsAreCheckedBeforeAnythingIsWritten) {
  start_ready();
  fs::create_directory(downloads());
  const std::string sixty(60, 'a');
  struct Case {
    std::string name;
    std::string data;
    Json answer;
  };
  const Json bad_name{{"success", false}, {"error", "Invalid filename"}};
  const Json bad_data{{"success", false}, {"error", "File data out of bounds"}};
  // Refused names: an empty part after the prefix, uppercase letters, an underscore, path parts, a
  // space, a missing prefix, an uppercase extension, and a 61-character part. Refused data: an
  // empty string (its own error), missing padding, non-zero bits under the padding (QR==), a
  // newline, a space, extra padding, and padding in the middle.
  const std::vector<Case> cases = {
      {"orvane-.png", "QUJD", bad_name},
      {"orvane-Card.png", "QUJD", bad_name},
      {"orvane-card.PNG", "QUJD", bad_name},
      {"orvane-a_b.png", "QUJD", bad_name},
      {"orvane-../x.png", "QUJD", bad_name},
      {"orvane-a b.png", "QUJD", bad_name},
      {"card.png", "QUJD", bad_name},
      {"orvane-" + sixty + "b.png", "QUJD", bad_name},
      {"orvane-card.png", "", Json{{"success", false}, {"error", "Missing file data"}}},
      {"orvane-card.png", "QQ", bad_data},
      {"orvane-card.png", "QR==", bad_data},
      {"orvane-card.png", "QUJD\n", bad_data},
      {"orvane-card.png", "QU JD", bad_data},
      {"orvane-card.png", "QUJD====", bad_data},
      {"orvane-card.png", "Q=JD", bad_data},
  };
  for (const auto& c : cases) EXPECT_EQ(save(c.name, c.data), c.answer) << c.name << " / " << c.data;
  // Checked after every refusal, so no request left a partial or empty file behind.
  EXPECT_TRUE(fs::is_empty(downloads())) << "nothing written for a refused request";

  // A 60-character part after the prefix is the longest accepted, one less than the refused case.
  EXPECT_EQ(save("orvane-" + sixty + ".png")["success"], true);
  EXPECT_EQ(save("orvane-one.png", "QQ==")["success"], true);
  EXPECT_EQ(ov::core::read_file(downloads() / "orvane-one.png").value_or(""), "A");
  // A missing key is refused by the bridge before the command runs, unlike an empty data string,
  // which the command itself reports.
  EXPECT_EQ(run("share_save_file", Json{{"filename", "orvane-x.png"}})["rejected"],
            "invalid args `dataBase64` for command `share_save_file`: command share_save_file missing required key "
            "dataBase64");
}

TEST_F(CommandsShare, AFailedWriteIsLoggedWithItsKind) {
  start_ready();  // no Downloads folder
  const Json answer = save("orvane-card.png");
  // The answer carries the system's message for ENOENT, while the log names the error's kind in
  // parentheses.
  EXPECT_EQ(answer, (Json{{"success", false}, {"error", std::error_code(ENOENT, std::generic_category()).message()}}));
  EXPECT_EQ(log_count("Share image could not be saved to Downloads (entity not found) [E-CMD-04]"), 1u);
}

TEST_F(CommandsShare, CopiedImagesAreDecodedOntoTheClipboard) {
  start_ready();
  // Only this exact lowercase prefix is accepted, and the rest must decode to a PNG.
  const std::string prefix = "data:image/png;base64,";
  const Json copied = run("share_copy_image", Json{{"pngDataUrl", prefix + std::string(kOnePixelPng)}});
  EXPECT_EQ(copied.dump(), Json({{"success", true}}).dump());
  std::vector<Json> writes;
  for (const auto& c : backend->calls())
    if (c.op == "write_clipboard_image") writes.push_back(c.detail);
  // The clipboard write records the decoded image's size, here 1 by 1.
  EXPECT_EQ(writes, (std::vector<Json>{Json{{"width", 1}, {"height", 1}}}));

  const Json no_url{{"success", false}, {"error", "Expected a PNG data URL"}};
  const Json undecodable{{"success", false}, {"error", "Image decode failed"}};
  // A wrong media type, an uppercase prefix and bare base64 are not taken as PNG data URLs.
  // Non-PNG bytes, invalid base64 and an empty payload fail at decoding.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"data:image/jpeg;base64," + std::string(kOnePixelPng), no_url},
      {"DATA:IMAGE/PNG;BASE64," + std::string(kOnePixelPng), no_url},
      {std::string(kOnePixelPng), no_url},
      {prefix + "QUJD", undecodable},
      {prefix + "not base64!", undecodable},
      {prefix, undecodable},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(run("share_copy_image", Json{{"pngDataUrl", url}}), expected) << url;
  }

  // A failing clipboard passes its text on to the answer, while the log line leaves it out.
  backend->set_failure("write_clipboard_image", "clipboard busy");
  EXPECT_EQ(run("share_copy_image", Json{{"pngDataUrl", prefix + std::string(kOnePixelPng)}}),
            (Json{{"success", false}, {"error", "clipboard busy"}}));
  EXPECT_EQ(log_count("Share image could not be copied [E-CMD-03]"), 1u);
}

}  // namespace
}  // namespace orvane::testing
