/*
 * Tells a Flatpak or Snap install from a standalone one by two environment variables, read through
 * the given lookup.
 */
#include "app/install/packaging.h"

namespace orvane {

PackagingKind packaging_kind(const std::function<const char*(const char*)>& getenv) {
  auto set = [&](const char* name) {
    const char* value = getenv(name);
    // A null pointer and an empty string both count as unset.
    return value && value[0] != '\0';
  };
  // Checked first, so Flatpak wins when both variables are set.
  if (set("FLATPAK_ID")) return PackagingKind::Flatpak;
  if (set("SNAP")) return PackagingKind::Snap;
  return PackagingKind::Standalone;
}

}  // namespace orvane
