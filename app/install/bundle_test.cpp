/*
 * Exercises install_bundle on a real file system inside a fresh temporary folder. The tests cover
 * a fresh install and a replacement, a fill that fails midway, a symbolic link standing in the
 * bundle's place, and names that cannot be one folder. Each test checks the Applications folder
 * afterwards for hidden siblings left behind.
 */
#include "app/install/bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "ov-core/files.h"

namespace orvane::bundle {
namespace {

namespace fs = std::filesystem;

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ov-bundle-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer in place, so pattern holds the created folder's
    // unique name only after this succeeds.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    fs::create_directories(dir / "Applications");
  }
  void TearDown() override { fs::remove_all(dir); }

  static void write(const fs::path& p, std::string_view text) {
    ASSERT_TRUE(ov::core::write_file_atomically(p, text).has_value()) << p;
  }
  std::set<std::string> names_in(const fs::path& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
  // The failing variant writes version.txt and then returns an error, leaving a half-built staging
  // folder for install_bundle to discard.
  static Filler writing(std::string text, bool fail_after_first = false) {
    return [text, fail_after_first](const fs::path& staging) -> std::expected<void, BundleError> {
      write(staging / "Contents" / "version.txt", text);
      if (fail_after_first) {
        return std::unexpected(BundleError{BundleError::Step::Fill, std::make_error_code(std::errc::no_space_on_device),
                                           "no space"});
      }
      write(staging / "Contents" / "MacOS" / "orvane", text);
      return {};
    };
  }

  fs::path dir;
};

TEST_F(BundleTest, InstallsFreshOrInPlaceOfTheOldBundleAndLeavesNoSibling) {
  const auto target = dir / "Applications" / "Orvane.app";
  ASSERT_TRUE(install_bundle(target, writing("first")));
  EXPECT_EQ(ov::core::read_file(target / "Contents/version.txt").value_or(""), "first");
  write(target / "Contents" / "only-in-old", "x");

  ASSERT_TRUE(install_bundle(target, writing("second")));
  EXPECT_EQ(ov::core::read_file(target / "Contents/MacOS/orvane").value_or(""), "second");
  EXPECT_FALSE(fs::exists(target / "Contents" / "only-in-old")) << "the old bundle is gone, not merged";
  // Staging and old siblings are named with a leading dot beside the destination, so a single
  // remaining name means none was left.
  EXPECT_EQ(names_in(dir / "Applications"), std::set<std::string>{"Orvane.app"});
}

TEST_F(BundleTest, AFillThatFailsHalfWayLeavesTheInstalledBundleWhole) {
  const auto target = dir / "Applications" / "Orvane.app";
  ASSERT_TRUE(install_bundle(target, writing("installed")));

  // install_bundle overwrites the filler's step with Fill but keeps its code, so
  // no_space_on_device comes through unchanged.
  auto failed = install_bundle(target, writing("broken", /*fail_after_first=*/true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().step, BundleError::Step::Fill);
  EXPECT_EQ(failed.error().code, std::errc::no_space_on_device);
  EXPECT_EQ(ov::core::read_file(target / "Contents/version.txt").value_or(""), "installed");
  EXPECT_EQ(ov::core::read_file(target / "Contents/MacOS/orvane").value_or(""), "installed");
  EXPECT_EQ(names_in(dir / "Applications"), std::set<std::string>{"Orvane.app"}) << "no hidden sibling is left";
}

TEST_F(BundleTest, ALinkInTheBundlesPlaceIsReplacedAndItsTargetKept) {
  const auto elsewhere = dir / "Elsewhere.app";
  write(elsewhere / "Contents" / "version.txt", "elsewhere");
  const auto target = dir / "Applications" / "Orvane.app";
  // lstat sees the link itself, so install_bundle takes the replacement path and treats the link
  // as the old entry.
  fs::create_directory_symlink(elsewhere, target);

  ASSERT_TRUE(install_bundle(target, writing("new")));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ov::core::read_file(target / "Contents/version.txt").value_or(""), "new");
  EXPECT_EQ(ov::core::read_file(elsewhere / "Contents/version.txt").value_or(""), "elsewhere")
      << "removing the old entry never follows the link";
}

TEST_F(BundleTest, NamesThatAreNotOneFolderAreRefusedBeforeAnythingIsMade) {
  // An empty final component, "." and ".." all fail valid_bundle_name. That check runs before any
  // staging folder is made, as the emptiness check below confirms.
  for (const fs::path& target : {dir / "Applications" / "", dir / "Applications" / ".", dir / "Applications" / ".."}) {
    auto result = install_bundle(target, writing("x"));
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error().step, BundleError::Step::Name);
  }
  EXPECT_TRUE(fs::is_empty(dir / "Applications"));
  EXPECT_FALSE(valid_bundle_name("a/b"));
  EXPECT_TRUE(valid_bundle_name("Orvane.app"));
}

}  // namespace
}  // namespace orvane::bundle
