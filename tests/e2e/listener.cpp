/*
 * Process and socket helpers for the end-to-end tests: picking a loopback port, probing it,
 * exchanging raw bytes with it, and running `listen` as a child process whose stderr is collected.
 * Listener spawns the binary with a controlled environment, and a reader thread appends the
 * child's stderr to m_err under m_mutex. wait_for polls that buffer and reaps the child if it has
 * exited. kill() sends SIGKILL, reaps the child, joins the reader and closes the pipe; the
 * destructor calls it, so the child of every constructed Listener is ended.
 */
#include "listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace e2e {

int free_port() {
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back before the
  // socket is closed.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // True only when a connect succeeds, meaning something is listening on that loopback port.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

namespace {

// Whether `got` holds a complete HTTP answer: head and Content-Length bytes.
bool whole_answer(const std::string& got) {
  // For example, a head ending at index 40 with "Content-Length: 5" needs 40 + 4 + 5 = 49 bytes.
  // With no Content-Length in the head, the head alone is complete.
  const std::size_t head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::size_t length = 0;
  const std::size_t cl = got.find("Content-Length: ");
  // stoul parses the digits that follow the 16-character "Content-Length: " prefix.
  if (cl != std::string::npos && cl < head_end) length = std::stoul(got.substr(cl + 16));
  return got.size() >= head_end + 4 + length;
}

}  // namespace

std::string raw_exchange(int port, const std::vector<std::string>& chunks,
                         std::chrono::milliseconds pause, std::chrono::milliseconds timeout) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string got;
  // A refused connection yields an empty reply, which callers read as "closed".
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return got;
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // The pause separates chunks and is not applied before the first one.
    if (i > 0) std::this_thread::sleep_for(pause);
    std::size_t sent = 0;
    while (sent < chunks[i].size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process.
      const ssize_t n = ::send(fd, chunks[i].data() + sent, chunks[i].size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (sent < chunks[i].size()) break;  // the server closed on us
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 50 ms slices so the deadline is rechecked even when nothing arrives.
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (whole_answer(got)) break;
  }
  close(fd);
  return got;
}

Listener::Listener(const std::filesystem::path& home, const std::vector<std::string>& args,
                   const Env& extra) {
  // HOME and TOLVA_HOME default to places under the test home; entries in extra override them, and
  // nullopt entries drop the variable entirely.
  Env env{{"HOME", (home / "user").string()}, {"TOLVA_HOME", (home / "fleet").string()}};
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> env_s{"PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const auto& [k, v] : env) {
    if (v) env_s.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s{binary(), "listen"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int err[2];
  // O_CLOEXEC keeps the pipe out of the child; the dup2 onto fd 2 gives the child an inheritable
  // copy of the write end.
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  const int rc = posix_spawn(&m_pid, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end so the reader sees end-of-file once the child's stderr closes.
  close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv_s[0]);
  m_err_fd = err[0];
  m_reader = std::thread([this] {
    char buf[4096];
    // Retries reads interrupted by a signal, and stops at end-of-file or any other error.
    for (;;) {
      const ssize_t n = read(m_err_fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(m_mutex);
        m_err.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
  });
  // Waits for the end of the second start-up line. The result is false if the child exits without
  // writing it or the wait times out.
  m_started = wait_for("HTTPS tunnel)\n");
}

Listener::~Listener() { kill(); }

std::string Listener::err() {
  std::lock_guard lock(m_mutex);
  return m_err;
}

bool Listener::wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(m_mutex);
      if (m_err.find(needle) != std::string::npos) return true;
    }
    // The child's status is discarded here. Once it has exited, joining the reader makes the
    // buffer final before the last check.
    if (!m_reaped && waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_reaped = true;  // it ended: what it wrote is all there will be
      if (m_reader.joinable()) m_reader.join();
      std::lock_guard lock(m_mutex);
      return m_err.find(needle) != std::string::npos;
    }
    if (m_reaped) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

int Listener::kill() {
  int status = 0;
  // A child that is already reaped is not signalled or waited for again.
  if (!m_reaped && m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
  }
  if (m_reader.joinable()) m_reader.join();
  if (m_err_fd >= 0) {
    close(m_err_fd);
    m_err_fd = -1;
  }
  // Returns the exit code, or 128 plus the signal number when the child was killed: SIGKILL gives
  // 137. It returns 0 when the child had already been reaped earlier.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace e2e
