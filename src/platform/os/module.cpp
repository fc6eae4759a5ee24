#include "platform/os/module.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <filesystem>

namespace zedod::platform::os {
namespace {

// The running program's own path; empty when it cannot be read.
std::string OwnExecutablePath() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::vector<std::string> ModulePaths(std::string_view executable, const ModuleSpec& spec) {
  std::vector<std::string> out;
  if (!executable.empty()) {
    const std::filesystem::path dir = std::filesystem::path(executable).parent_path();
    out.push_back((dir / spec.file).string());
    out.push_back((dir.parent_path() / "lib" / "zedod" / spec.file).string());
  }
  if (!spec.built_at.empty()) out.emplace_back(spec.built_at);
  return out;
}

base::Result<const void*> OpenModule(const ModuleSpec& spec) {
  const std::vector<std::string> paths = ModulePaths(OwnExecutablePath(), spec);
  for (const std::string& path : paths) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    // The module binds its own references as it opens (it is linked with
    // -z now), so a library lacking a function it calls fails here, not in
    // the middle of a request. The libraries under it bind lazily, as the
    // program's own libraries do: resolving every symbol of libcurl's two
    // dozen libraries up front cost a fifth of the module's load.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return base::Fail(base::Error(why != nullptr ? why : path));
    }
    // The entry is a function; its address comes back as data and is
    // converted the way dlsym's own manual page does.
    using Entry = const void* (*)();
    const Entry entry = reinterpret_cast<Entry>(::dlsym(handle, std::string(spec.entry).c_str()));
    const void* table = entry != nullptr ? entry() : nullptr;
    if (table == nullptr || *static_cast<const int*>(table) != spec.version) {
      ::dlclose(handle);
      return base::Fail(base::Errorf("{}: not a matching {}", path, spec.what));
    }
    return table;
  }
  std::string problem = fmt::format("{} not found", spec.file);
  for (size_t i = 0; i < paths.size(); ++i) problem += (i == 0 ? " (looked at " : ", ") + paths[i];
  if (!paths.empty()) problem += ")";
  return base::Fail(base::Error(problem));
}

}  // namespace zedod::platform::os
