#pragma once
// How this copy of the application was installed, read from the environment
// the sandboxed stores set.

#include <functional>

namespace orvane {

enum class PackagingKind { Standalone, Flatpak, Snap };

// Flatpak when FLATPAK_ID is set and not empty, else Snap when SNAP is, else
// standalone. `getenv` is the environment lookup.
PackagingKind packaging_kind(const std::function<const char*(const char*)>& getenv);

}  // namespace orvane
