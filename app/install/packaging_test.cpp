/*
 * Checks packaging_kind with a map-backed lookup: absent and empty variables both mean unset, and
 * FLATPAK_ID takes precedence over SNAP, so an empty FLATPAK_ID next to a set SNAP yields Snap.
 */
#include "app/install/packaging.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace orvane {
namespace {

TEST(PackagingKind, EmptyValuesCountAsUnset) {
  struct Case {
    std::map<std::string, std::string> env;
    PackagingKind kind;
  };
  for (const auto& c : std::vector<Case>{
           {{}, PackagingKind::Standalone},
           {{{"FLATPAK_ID", ""}, {"SNAP", ""}}, PackagingKind::Standalone},
           {{{"FLATPAK_ID", "com.orvane.app"}}, PackagingKind::Flatpak},
           {{{"FLATPAK_ID", "x"}, {"SNAP", "/snap/orvane"}}, PackagingKind::Flatpak},
           {{{"FLATPAK_ID", ""}, {"SNAP", "/snap/orvane"}}, PackagingKind::Snap},
       }) {
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // Absent names give nullptr, like getenv; the returned c_str stays valid while the case's
      // map lives.
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(packaging_kind(lookup), c.kind);
  }
}

}  // namespace
}  // namespace orvane
