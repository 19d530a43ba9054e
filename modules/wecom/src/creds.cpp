#include "creds.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "text/text.hpp"

extern char** environ;

namespace wecom {

namespace text = tolva_core::text;

std::optional<std::string> env_lookup(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

namespace {

// Runs `argv` with stdin at EOF and stderr discarded; returns its stdout
// when it exits 0, nothing when it cannot start or fails.
std::optional<std::string> run_capture(const std::string& program, const std::string& arg1,
                                       const std::string& arg2) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::string a0 = program, a1 = arg1, a2 = arg2;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }

  std::string captured;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n > 0) {
      captured.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return captured;
}

}  // namespace

std::optional<std::string> secrets_cli(std::string_view key) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !text::is_valid_utf8(home)) return std::nullopt;
  const std::string program = std::string(home) + "/.local/bin/secrets";
  auto out = run_capture(program, "get", std::string(key));
  if (!out) return std::nullopt;
  std::string value(text::trim(text::utf8_lossy(*out)));
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<ResolvedCred> resolve_cred(std::string_view env,
                                         const std::array<std::string_view, 2>& keys,
                                         const Lookup& env_source, const Lookup& secrets_source) {
  if (auto v = env_source(env)) {
    std::string trimmed(text::trim(*v));
    if (!trimmed.empty()) return ResolvedCred{std::move(trimmed), fmt::format("env:{}", env)};
  }
  for (const auto key : keys) {
    if (auto v = secrets_source(key)) {
      std::string trimmed(text::trim(*v));
      if (!trimmed.empty()) {
        return ResolvedCred{std::move(trimmed), fmt::format("secrets:{}", key)};
      }
    }
  }
  return std::nullopt;
}

std::optional<ResolvedCred> resolve_cred(std::string_view env,
                                         const std::array<std::string_view, 2>& keys) {
  return resolve_cred(env, keys, env_lookup, secrets_cli);
}

std::string missing_cred_message(const Cred& cred) {
  return fmt::format("no {} — set ${} or store `{}` ({})", cred.keys[0], cred.env, cred.keys[0],
                     cred.hint);
}

std::expected<ResolvedCred, std::string> require_cred(const Cred& cred) {
  if (auto r = resolve_cred(cred.env, cred.keys)) return *r;
  return std::unexpected(missing_cred_message(cred));
}

}  // namespace wecom
