// The `orvane` executable installed as a bundle, replacing itself: a
// self-update from the dev service's release feed that restarts into the new
// version, and the move from a disk image into the Applications folder.

#include <sys/xattr.h>

#include "tests/process_support.h"

namespace orvane::process_testing {
namespace {

namespace fs = std::filesystem;

const std::string kVersion = OV_APP_VERSION_FOR_TESTS;
const std::string kNextVersion = OV_NEXT_RELEASE_VERSION_FOR_TESTS;

class InstallTest : public ProcessTest {
 protected:
  // A bundle holding `executable` and a resource, in `at`. The executable
  // goes in without its debugging sections when the tools are there: the
  // same program in a fraction of the bytes to package, download and copy.
  fs::path make_bundle(const fs::path& at, const fs::path& executable) const {
    fs::create_directories(at / "Contents" / "MacOS");
    fs::create_directories(at / "Contents" / "Resources");
    const auto target = at / "Contents" / "MacOS" / "orvane";
    Child strip({"/usr/bin/strip", "--strip-debug", "-o", target.string(), executable.string()}, {},
                dir / "strip.out");
    if (strip.wait(60s) != 0) {
      std::error_code ec;
      fs::remove(target, ec);
      fs::copy_file(executable, target);
    }
    // The windows' module goes beside the executable, in every bundle.
    fs::copy_file(OV_WINDOWS_MODULE_FILE, at / "Contents" / "MacOS" / fs::path(OV_WINDOWS_MODULE_FILE).filename());
    EXPECT_TRUE(ov::core::write_file_atomically(at / "Contents" / "Resources" / "notes.txt", "notes"));
    fs::create_symlink("Resources", at / "Contents" / "Current");
    return at / "Contents" / "MacOS" / "orvane";
  }

  // Starts the dev service with the next release's bundle published on the
  // stable channel, packaged as the release service publishes it.
  void publish_next_release() {
    make_bundle(dir / "next" / "Orvane.app", OV_NEXT_RELEASE_EXE);
    Child pack({"/bin/tar", "-cf", (dir / "next.tar").string(), "-C", (dir / "next").string(), "Orvane.app"}, {},
               dir / "tar.out");
    ASSERT_EQ(pack.wait(60s), 0) << read_text(dir / "tar.out");
    start_service({}, {"--release", "stable:" + kNextVersion + ":" + (dir / "next.tar").string()});
  }

  std::string headless_script(bool confirm) const {
    const auto path = dir / "headless.json";
    EXPECT_TRUE(ov::core::write_file_atomically(path, ov::core::json::compact(Json{{"dialogAnswers", {confirm}}})));
    return "--headless-script=" + path.string();
  }

};

TEST_F(InstallTest, FindsTheNextReleaseInstallsItAndRestartsIntoIt) {
  ASSERT_NO_FATAL_FAILURE(publish_next_release());
  ASSERT_FALSE(releases.empty());

  const auto executable = make_bundle(dir / "Applications" / "Orvane.app", OV_ORVANE_EXE);
  // Both runs answer their first message box with its confirm button ("Restart
  // now"); the restarted one finds nothing newer and ends.
  auto argv = orvane_args(write_scenario(Json{{"timeoutSeconds", 90},
                                              {"steps", Json::array({
                                                            Json{{"do", "waitFor"},
                                                                 {"log", "No update available"},
                                                                 {"timeoutMs", 80000}},
                                                            Json{{"do", "quit"}},
                                                        })}}),
                          {headless_script(true)});
  argv[0] = executable.string();
  Child orvane(argv, orvane_env(), dir / "orvane.out");
  const auto status = orvane.wait(120s);
  ASSERT_TRUE(status.has_value()) << "orvane did not end\n" << output();
  EXPECT_EQ(*status, 0) << output();

  const auto log = log_text();
  const std::string story[] = {
      "Orvane " + kVersion + " started {",
      "Checking for updates (channel: stable, scheduled)",
      "Update available; downloading in background (" + kNextVersion + ")",
      "Update downloaded; will install on quit (" + kNextVersion + ")",
      "Restarting to install update " + kNextVersion,
      "Quitting (update restart)",
      "Orvane " + kNextVersion + " started {",
      "No update available",
  };
  size_t at = 0;
  for (const auto& line : story) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(count(log, "[E-UPD"), 0u) << log;
  // The bundle on disk is the new release's, whole, and nothing was left beside it.
  EXPECT_EQ(ov::core::read_file(executable), ov::core::read_file(dir / "next/Orvane.app/Contents/MacOS/orvane"));
  EXPECT_TRUE(fs::is_symlink(dir / "Applications" / "Orvane.app" / "Contents" / "Current"));
  // The installed release opens windows with the module it brought.
  EXPECT_EQ(windows_failure(run_without_display_server(executable)), "no display to open windows on");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "Applications")) ++entries;
  EXPECT_EQ(entries, 1u);
  // The transcript is the restarted run's: it ends cleanly.
  const auto lines = transcript();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["status"], 0);
  EXPECT_TRUE(of_kind(lines, "step-failed").empty()) << read_text(transcript_path());
}

// "Restart now" runs the new release in a new process: it starts signed in
// with the sign-in made before, without a new code.
TEST_F(InstallTest, ASignInOutlastsTheUpdateRestart) {
  ASSERT_NO_FATAL_FAILURE(publish_next_release());

  // The first run signs in, then answers "Update ready" with "Restart now";
  // the restarted one, given the same arguments, reads the scenario file
  // again, which by then only waits for its update check and quits.
  const auto executable = make_bundle(dir / "Applications" / "Orvane.app", OV_ORVANE_EXE);
  const auto scenario = write_scenario(Json{{"timeoutSeconds", 90},
                                            {"steps", Json::array({
                                                          Json{{"do", "signIn"}, {"email", "someone@example.com"}},
                                                          Json{{"do", "answerDialog"},
                                                               {"confirm", true},
                                                               {"timeoutMs", 80000}},
                                                          // The restart ends this run, not the last step.
                                                          Json{{"do", "wait"}, {"ms", 80000}},
                                                      })}});
  auto argv = orvane_args(scenario);
  argv[0] = executable.string();
  Child orvane(argv, orvane_env(), dir / "orvane.out");
  ASSERT_TRUE(within(60s, [&] { return count(log_text(), "Orvane " + kVersion + " started {") > 0; })) << output();
  write_scenario(Json{{"timeoutSeconds", 90},
                      {"steps", Json::array({Json{{"do", "waitFor"}, {"log", "No update available"}, {"timeoutMs", 80000}},
                                             Json{{"do", "quit"}}})}});
  const auto status = orvane.wait(120s);
  ASSERT_TRUE(status.has_value()) << "orvane did not end\n" << output();
  EXPECT_EQ(*status, 0) << output();

  const auto log = log_text();
  ASSERT_NE(log.find("Restarting to install update " + kNextVersion), std::string::npos) << log;
  const auto records = startup_records(log);
  ASSERT_EQ(records.size(), 2u) << log;
  EXPECT_EQ(records[0]["signedIn"], false);
  EXPECT_EQ(records[1]["signedIn"], true) << log;
  EXPECT_EQ(sign_in_codes_for("someone@example.com"), 1u);
}

TEST_F(InstallTest, FromADiskImageItMovesIntoApplicationsLaunchesTheCopyAndQuits) {
  const auto root = dir / "root";
  const auto source = root / "Volumes" / "Orvane" / "Orvane.app";
  const auto executable = make_bundle(source, OV_ORVANE_EXE);
  const std::string quarantine = "user.com.apple.quarantine";
  const std::string value = "0081;00000000;Browser;";
  ASSERT_EQ(::setxattr((source / "Contents/Resources/notes.txt").c_str(), quarantine.c_str(), value.data(),
                       value.size(), 0),
            0);
  ASSERT_EQ(::setxattr(source.c_str(), quarantine.c_str(), value.data(), value.size(), 0), 0);
  const std::string other = "user.orvane.kept";
  ASSERT_EQ(::setxattr((source / "Contents/Resources/notes.txt").c_str(), other.c_str(), "1", 1, 0), 0);

  auto argv = orvane_args(write_scenario(Json{{"steps", Json::array({Json{{"do", "quit"}}})}}), {headless_script(true), "--sim-root=" + root.string()});
  argv[0] = executable.string();
  ASSERT_EQ(run(argv), 0) << output();

  const auto moved = root / "Applications" / "Orvane.app";
  EXPECT_EQ(ov::core::read_file(moved / "Contents/Resources/notes.txt").value_or(""), "notes");
  EXPECT_TRUE(fs::is_symlink(moved / "Contents/Current")) << "links stay links";
  EXPECT_EQ(fs::read_symlink(moved / "Contents/Current"), "Resources");
  EXPECT_EQ(ov::core::read_file(moved / "Contents/MacOS/orvane"), ov::core::read_file(executable));
  EXPECT_TRUE(fs::status(moved / "Contents/MacOS/orvane").permissions() == fs::status(executable).permissions());
  // The copy opens windows with the module it carries.
  EXPECT_EQ(windows_failure(run_without_display_server(moved / "Contents/MacOS/orvane")),
            "no display to open windows on");
  char buffer[64];
  EXPECT_LT(::getxattr((moved / "Contents/Resources/notes.txt").c_str(), quarantine.c_str(), buffer, sizeof buffer), 0)
      << "the copy is cleared of the quarantine";
  EXPECT_LT(::getxattr(source.c_str(), quarantine.c_str(), buffer, sizeof buffer), 0) << "and so is the original";
  EXPECT_EQ(::getxattr((moved / "Contents/Resources/notes.txt").c_str(), other.c_str(), buffer, sizeof buffer), 1)
      << "other attributes travel with the copy";

  const auto log = log_text();
  EXPECT_EQ(count(log, "Move to Applications accepted"), 1u) << log;
  EXPECT_EQ(count(log, "Quitting (moved to Applications)"), 1u);
  EXPECT_EQ(count(log, " started {"), 0u) << "nothing else of start-up runs in the moving process";
  const auto lines = transcript();
  std::vector<std::string> titles;
  for (const auto& d : of_kind(lines, "dialog")) titles.push_back(d["title"]);
  EXPECT_EQ(titles, std::vector<std::string>{"Move to Applications folder"});
  const auto launched = of_kind(lines, "process");
  ASSERT_EQ(launched.size(), 1u) << read_text(transcript_path());
  EXPECT_EQ(launched[0]["program"], "/usr/bin/open");
  EXPECT_EQ(launched[0]["args"], (Json{"-n", moved.string()}));

  // The moved copy, started from the Applications folder, offers nothing.
  auto again = orvane_args(write_scenario(Json{{"steps", Json::array({Json{{"do", "quit"}}})}}),
                           {"--sim-root=" + root.string()});
  again[0] = (moved / "Contents/MacOS/orvane").string();
  ASSERT_EQ(run(again), 0) << output();
  EXPECT_TRUE(of_kind(transcript(), "dialog").empty());
  EXPECT_EQ(count(log_text(), "Move to Applications"), 1u);
  EXPECT_EQ(count(log_text(), "Orvane " + kVersion + " started {"), 1u);
}

}  // namespace
}  // namespace orvane::process_testing
