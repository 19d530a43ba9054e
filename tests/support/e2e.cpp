/*
 * Starts the built tolva-wecom binary as a child process and captures what it prints. `run` gives
 * the child an environment built only from the caller's map, plus a default PATH. It feeds stdin,
 * drains stdout and stderr through pipes in one poll loop, and then reaps the child. `wecom` wraps
 * `run` with HOME and TOLVA_HOME inside a TempDir. `write_file` and `fake_secrets` lay out files
 * under that same tree before a run.
 */
#include "e2e.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tolva-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer; the
  // filled-in name becomes the directory path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(m_path, ec);
}

std::string binary() {
  const char* b = std::getenv("TOLVA_WECOM_BIN");
  // The fallback is relative, so it resolves against the test process's working directory.
  return b != nullptr ? b : "build/bin/tolva-wecom";
}

Result run(const std::string& program, const std::vector<std::string>& args, const Env& env,
           const std::string& input) {
  // A child that exits without reading its input must not kill the test
  // with SIGPIPE; the write then just fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // O_CLOEXEC on all six ends means the child keeps only the dup2'd copies on fds 0–2, because
  // dup2 does not carry the flag over. Stray inherited write ends would otherwise hold the pipes
  // open, and EOF on stdout and stderr would never arrive.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  // argv[0] is the program path itself, followed by the caller's arguments.
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  // A PATH key counts as present even when its value is nullopt, so PATH can be left fully unset
  // this way.
  if (!env.contains("PATH")) env_s.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  for (const auto& [k, v] : env) {
    // Entries set to nullopt are skipped, which leaves those variables unset in the child.
    if (v) env_s.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Ignored signals stay ignored across exec: give the child SIGPIPE back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The flag is needed before posix_spawn applies the default-signal set at all.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends right away, so reads see EOF as soon as the child and its
  // descendants close theirs.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + program);

  Result r;
  std::size_t written = 0;
  // With no input, stdin is closed at once and the child reads EOF. A negative fd in the poll
  // array is ignored by poll.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  // open_fds counts only stdout and stderr. The loop ends once both have hit EOF and the stdin
  // writer has finished or given up.
  int open_fds = 2;
  while (open_fds > 0 || fds[2].fd >= 0) {
    // An EINTR is retried. Any other poll failure leaves the loop with whatever output was already
    // captured.
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so a hung-up pipe still gets read. A return of 0 (EOF) or
      // an error closes that stream.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // Partial writes move `written` forward. When a write fails (EPIPE, since SIGPIPE is ignored
      // here) or all input is sent, stdin is closed and any rest is dropped.
      const ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n <= 0 || written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  // waitpid is retried on EINTR so the child is always reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports 128 plus the signal number; for example, SIGKILL (9) gives
  // 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Result wecom(const fs::path& home, const std::vector<std::string>& args, const Env& extra) {
  Env env{{"HOME", (home / "user").string()}, {"TOLVA_HOME", (home / "fleet").string()}};
  // Entries in extra override the two defaults, and a nullopt entry unsets HOME or TOLVA_HOME.
  for (const auto& [k, v] : extra) env[k] = v;
  return run(binary(), args, env);
}

void write_file(const fs::path& path, const std::string& content, unsigned mode) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  // The mode is applied after writing and cast straight to perms bits, so 0755 makes the fake
  // secrets script executable.
  fs::permissions(path, static_cast<fs::perms>(mode));
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void fake_secrets(const fs::path& home, const std::map<std::string, std::string>& values) {
  // The script exits 2 unless its first argument is `get`. It then matches the second argument
  // against each key as a case label.
  std::string script = "#!/bin/sh\n[ \"$1\" = get ] || exit 2\ncase \"$2\" in\n";
  for (const auto& [k, v] : values) {
    std::string quoted;
    // Each single quote in a value is closed, escaped and reopened, so it's is emitted as
    // 'it'\''s'.
    for (char c : v) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    // printf '%s\n' prints the value literally, even when it contains % or backslashes.
    script += "  '" + k + "') printf '%s\\n' '" + quoted + "' ;;\n";
  }
  // Any key not in the map makes the script exit 1 with no output.
  script += "  *) exit 1 ;;\nesac\n";
  write_file(home / "user" / ".local" / "bin" / "secrets", script, 0755);
}

}  // namespace e2e
