/*
 * Tests that load_gtk_module and create_gtk_backend refuse a module file that is missing, a link,
 * not a regular file, writable by group or others, not loadable, or built for another version or
 * compiler, each with a message that says why. The fixture gives every test its own directory
 * under the temporary directory and fills it with copies of the prebuilt fake modules, each with
 * the permission bits the case needs. The second test points the fake module at a mark file
 * through an environment variable. It then checks that the mark appears only after loading a copy
 * that nobody else may change.
 */
#include "ov-webview/module_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "ov-core/files.h"
#include "ov-core/uuid.h"

namespace ov::webview {
namespace {

namespace fs = std::filesystem;

// Directory of the prebuilt fake modules, given by the build as a macro.
const fs::path kFakes = OV_FAKE_MODULE_DIR;

class ModuleLoader : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }

  // A copy of a fake module with the mode given (each copy is a file of its
  // own, which the loader loads afresh).
  fs::path copy(const std::string& fake, fs::perms mode, const std::string& name) const {
    // copy_file with default options throws if the target exists, so each copy within one test
    // needs its own name.
    const auto to = dir / name;
    fs::copy_file(kFakes / (fake + ".so"), to);
    fs::permissions(to, mode);
    return to;
  }

  // A fresh UUID per fixture instance keeps concurrent test runs apart. SetUp creates the
  // directory and TearDown deletes it with everything in it.
  const fs::path dir = fs::temp_directory_path() / ("ov-module-loader-" + core::new_uuid_v4());
};

TEST_F(ModuleLoader, RefusesWhatIsNotThisBuildsModuleWithATextThatSaysWhy) {
  // Mode 0755: only the owner may write, so these copies pass the permission check.
  const auto rx = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec;
  const auto good = copy("no_description", rx, "good.so");
  // The link points at a module that would otherwise load, so only being a link can cause the
  // refusal.
  fs::create_symlink(good, dir / "link.so");
  fs::create_directory(dir / "folder.so");
  // 200 bytes of 'x' marked executable: a regular, owner-only file that the dynamic loader rejects
  // for its header.
  std::ofstream(dir / "text.so") << std::string(200, 'x');
  fs::permissions(dir / "text.so", rx);
  const std::string version = std::to_string(kGtkModuleVersion);
  const std::string next = std::to_string(kGtkModuleVersion + 1);

  const struct {
    fs::path path;
    std::vector<std::string> says;
  } cases[] = {
      {dir / "missing.so", {"cannot open " + (dir / "missing.so").string() + ": No such file or directory"}},
      {dir / "link.so", {(dir / "link.so").string() + " is a symbolic link"}},
      {dir / "folder.so", {(dir / "folder.so").string() + " is not a regular file"}},
      {copy("no_description", rx | fs::perms::group_write, "group.so"),
       {(dir / "group.so").string() + " may be changed by other users"}},
      {copy("no_description", rx | fs::perms::others_write, "others.so"),
       {(dir / "others.so").string() + " may be changed by other users"}},
      // The loader's own text, naming the file rather than the descriptor it was loaded through.
      {dir / "text.so", {(dir / "text.so").string() + ": invalid ELF header"}},
      {good, {good.string() + ": undefined symbol: ov_webview_gtk_module"}},
      {copy("other_version", rx, "other_version.so"),
       {"is version " + next + " of the window module; this program needs version " + version}},
      {copy("other_compiler", rx, "other_compiler.so"),
       {"was built by another compiler (another compiler; this program: " + std::string(kGtkModuleCompiler) + ")"}},
  };
  for (const auto& c : cases) {
    auto loaded = load_gtk_module(c.path);
    ASSERT_FALSE(loaded) << c.path;
    // Every expected fragment must occur somewhere in the error text, so the texts may carry more
    // than the table lists.
    for (const auto& text : c.says) EXPECT_NE(loaded.error().find(text), std::string::npos) << loaded.error();
    // For every case, not only the ELF one, the text must not show a /proc/self/fd path.
    EXPECT_EQ(loaded.error().find("/proc/self/fd"), std::string::npos) << loaded.error();
    // Backend creation must fail on the same path with exactly the loader's text.
    auto created = create_gtk_backend(c.path, {});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), loaded.error());
  }
}

TEST_F(ModuleLoader, ARefusedModuleNeverRuns) {
  const auto mark = dir / "mark";
  // The last argument 1 overwrites any value the variable already has.
  ASSERT_EQ(::setenv("OV_FAKE_MODULE_MARK", mark.c_str(), 1), 0);
  // Mode 0644; the group and others write bits are added per case below.
  const auto base = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  EXPECT_FALSE(load_gtk_module(copy("no_description", base | fs::perms::group_write, "group.so")));
  EXPECT_FALSE(load_gtk_module(copy("no_description", base | fs::perms::others_write, "others.so")));
  // Neither copy writable by others may run its code, so no mark may exist yet.
  EXPECT_FALSE(fs::exists(mark)) << "a module others may change was loaded";
  // The same module with no one else allowed to change it is loaded (and then
  // refused for what it describes).
  EXPECT_FALSE(load_gtk_module(copy("no_description", base, "own.so")));
  ::unsetenv("OV_FAKE_MODULE_MARK");
  // value_or("") turns a missing mark into a failed comparison rather than an error.
  EXPECT_EQ(core::read_file(mark).value_or(""), "loaded\n");
}

}  // namespace
}  // namespace ov::webview
