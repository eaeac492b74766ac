#include "ov-webview/module_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

namespace ov::webview {
namespace {

// The loader's last error, naming the module's path where it named the
// descriptor it was loaded through.
std::string loader_error(const std::string& through, const std::string& path) {
  const char* text = ::dlerror();
  std::string message = text ? text : "unknown failure";
  for (size_t at = message.find(through); at != std::string::npos; at = message.find(through, at + path.size())) {
    message.replace(at, through.size(), path);
  }
  return message;
}

}  // namespace

std::expected<const GtkModule*, std::string> load_gtk_module(const std::filesystem::path& path) {
  const std::string name = path.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    // O_NOFOLLOW answers a link with ELOOP.
    if (error == ELOOP) return std::unexpected(fmt::format("{} is a symbolic link", name));
    return std::unexpected(fmt::format("cannot open {}: {}", name, std::generic_category().message(error)));
  }
  struct stat st {};
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    refused = fmt::format("cannot read {}: {}", name, std::generic_category().message(errno));
  } else if (!S_ISREG(st.st_mode)) {
    refused = fmt::format("{} is not a regular file", name);
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    refused = fmt::format("{} belongs to another user", name);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refused = fmt::format("{} may be changed by other users", name);
  }
  if (!refused.empty()) {
    ::close(fd);
    return std::unexpected(refused);
  }
  // Loaded through the descriptor that was checked, not the path again. The
  // system's loader keeps every name a module was loaded by and answers a
  // later load of the same name with that module: the descriptor stays open
  // (with the module, which stays too), so that no later load gets its number.
  const std::string through = fmt::format("/proc/self/fd/{}", fd);
  void* handle = ::dlopen(through.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::string failure = loader_error(through, name);
    ::close(fd);
    return std::unexpected(failure);
  }
  // A file loaded before (the same file again) keeps the name of its first load.
  std::string loaded_as = through;
  link_map* map = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) loaded_as = map->l_name;
  // Never closed, also when refused below: its initialisers have run, and
  // unloading what they set up is not safe.
  ::dlerror();
  void* symbol = ::dlsym(handle, kGtkModuleSymbol);
  if (!symbol) return std::unexpected(loader_error(loaded_as, name));
  using Describe = const GtkModule* (*)();
  const GtkModule* module = reinterpret_cast<Describe>(symbol)();
  if (!module) return std::unexpected(fmt::format("{} describes no module", name));
  if (module->version != kGtkModuleVersion) {
    return std::unexpected(fmt::format("{} is version {} of the window module; this program needs version {}", name,
                                       module->version, kGtkModuleVersion));
  }
  if (!module->compiler || std::strcmp(module->compiler, kGtkModuleCompiler) != 0) {
    return std::unexpected(fmt::format("{} was built by another compiler ({}; this program: {})", name,
                                       module->compiler ? module->compiler : "unknown", kGtkModuleCompiler));
  }
  if (!module->create) return std::unexpected(fmt::format("{} makes no backend", name));
  return module;
}

std::expected<GtkModuleBackend, std::string> create_gtk_backend(const std::filesystem::path& module_path,
                                                                GtkBackend::Options options) {
  auto module = load_gtk_module(module_path);
  if (!module) return std::unexpected(module.error());
  return (*module)->create(std::move(options));
}

}  // namespace ov::webview
