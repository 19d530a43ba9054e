// A running `tolva-wecom listen` for end-to-end tests: started in the
// background with a controlled environment, its standard error collected as
// it comes, killed at the end of the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"

namespace e2e {

// A port on 127.0.0.1 that nothing listens on right now.
[[nodiscard]] int free_port();

// Whether something accepts TCP connections on 127.0.0.1:`port`.
[[nodiscard]] bool accepts(int port);

// Connects to 127.0.0.1:`port`, writes `chunks` one after another with
// `pause` between them, then reads until a whole answer has come, the server
// closes the connection, or `timeout` passes. Returns what the server sent (empty when nothing).
[[nodiscard]] std::string raw_exchange(int port, const std::vector<std::string>& chunks,
                                       std::chrono::milliseconds pause,
                                       std::chrono::milliseconds timeout);

class Listener {
 public:
  // Runs the binary with `listen args…`, HOME = home/user, TOLVA_HOME =
  // home/fleet and `extra`, and waits (bounded) for its second start-up line.
  Listener(const std::filesystem::path& home, const std::vector<std::string>& args,
           const Env& extra);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] bool started() const { return m_started; }
  [[nodiscard]] pid_t pid() const { return m_pid; }
  // Everything written on standard error so far.
  [[nodiscard]] std::string err();
  // Waits up to `timeout` until standard error contains `needle`.
  bool wait_for(std::string_view needle,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // SIGKILL and reap; returns the exit status as e2e::Result does.
  int kill();

 private:
  pid_t m_pid = -1;
  int m_err_fd = -1;
  bool m_started = false;
  bool m_reaped = false;
  std::mutex m_mutex;
  std::string m_err;
  std::thread m_reader;
};

}  // namespace e2e
