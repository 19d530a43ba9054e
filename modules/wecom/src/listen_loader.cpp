// `listen` as the executable runs it: load the listen module that sits beside
// the executable and hand it the arguments. Only `listen` pays for loading
// the HTTP server library (and the TLS, zlib and brotli libraries it pulls
// in); the short-lived verbs that a dispatch loop runs many times a minute
// start without them.
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "listen_module.hpp"
#include "verbs.hpp"

namespace wecom {

VerbResult listen_verb(Args args) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("finding the listen module: {}", ec.message()));
  const auto path = exe.parent_path() / k_listen_module_file;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    return std::unexpected(fmt::format("cannot load the listen module: {}", dlerror()));
  }
  auto* entry = reinterpret_cast<ListenEntry>(dlsym(module, k_listen_entry_symbol));
  if (entry == nullptr) {
    return std::unexpected(fmt::format("{} has no {}", path.string(), k_listen_entry_symbol));
  }
  std::string error;
  const int status = entry(args.data(), args.size(), &error);
  if (status < 0) return std::unexpected(error);
  return static_cast<std::uint8_t>(status);
}

}  // namespace wecom
