// Helpers for end-to-end tests: a throwaway fleet home, and running the real
// tolva-wecom binary with a controlled environment, capturing its output.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Path of the built binary (from $TOLVA_WECOM_BIN, set by CTest).
[[nodiscard]] std::string binary();

// Environment for a run: starts empty (nothing of the caller's leaks in)
// except PATH. Set a value to std::nullopt to leave the variable unset.
using Env = std::map<std::string, std::optional<std::string>>;

// Runs `program args…` with exactly `env`, feeding `input` on stdin.
[[nodiscard]] Result run(const std::string& program, const std::vector<std::string>& args,
                         const Env& env, const std::string& input = "");

// Runs the binary with HOME and TOLVA_HOME pointing into `home` (HOME =
// home/user, TOLVA_HOME = home/fleet) plus `extra` on top.
[[nodiscard]] Result wecom(const std::filesystem::path& home, const std::vector<std::string>& args,
                           const Env& extra = {});

// Writes `content` to `path`, creating parent directories; `mode` applied.
void write_file(const std::filesystem::path& path, const std::string& content, unsigned mode = 0644);
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Installs a fake secrets tool at home/user/.local/bin/secrets that answers
// `get KEY` from the map (exit 0 and the value), else exits 1.
void fake_secrets(const std::filesystem::path& home, const std::map<std::string, std::string>& values);

}  // namespace e2e
