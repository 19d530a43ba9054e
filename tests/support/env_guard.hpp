// Test helpers that change process-wide state and put it back: environment
// variables and the working directory. For unit tests that call code which
// reads the environment directly.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace e2e {

// Sets or unsets variables for the guard's lifetime; the destructor restores
// every variable it touched to what it was before the first change.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, old] : m_saved) apply(name, old);
  }

  // `value` nullopt unsets the variable.
  EnvGuard& set(const std::string& name, const std::optional<std::string>& value) {
    if (!m_saved.contains(name)) {
      const char* old = std::getenv(name.c_str());
      m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
    return *this;
  }
  EnvGuard& unset(const std::string& name) { return set(name, std::nullopt); }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> m_saved;
};

// Changes the working directory for the guard's lifetime.
class CwdGuard {
 public:
  explicit CwdGuard(const std::filesystem::path& dir) : m_old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;
  ~CwdGuard() {
    std::error_code ec;
    std::filesystem::current_path(m_old, ec);
  }

 private:
  std::filesystem::path m_old;
};

}  // namespace e2e
