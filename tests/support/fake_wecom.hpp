// A fake WeCom server API on a loopback port for tests: it records every
// request (method, path, raw query, content type, body, client port) and
// answers from a script, path by path, falling back to a sane default:
// gettoken grants `token()` for 7200 s, message/send accepts with msgid
// "msg-1", "msg-2", …  Also two stand-ins for broken networks: a port that
// refuses connections and a listener that accepts and never answers.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace e2e {

struct Recorded {
  std::string method;
  std::string path;
  std::string query;  // the raw query string, without "?"
  std::string content_type;
  std::string body;
  int client_port = 0;  // tells connections apart
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

inline constexpr const char* k_gettoken = "/cgi-bin/gettoken";
inline constexpr const char* k_message_send = "/cgi-bin/message/send";

class FakeWecom {
 public:
  FakeWecom();
  ~FakeWecom();
  FakeWecom(const FakeWecom&) = delete;
  FakeWecom& operator=(const FakeWecom&) = delete;

  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string base() const;
  // The token that the default gettoken answer hands out.
  [[nodiscard]] static std::string token() { return "TOKEN-f4k3-acc3ss-t0k3n"; }

  // Queues `reply` as the next answer on `path` (then the default resumes).
  void script(const std::string& path, Reply reply);
  [[nodiscard]] std::vector<Recorded> requests() const;
  [[nodiscard]] std::vector<Recorded> requests(const std::string& path) const;

 private:
  Reply answer(const std::string& path);

  std::unique_ptr<httplib::Server> m_server;
  int m_port = 0;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<Recorded> m_requests;
  std::map<std::string, std::deque<Reply>> m_script;
  int m_msg_count = 0;
};

// Runs `server.listen_after_bind()` on a new thread and returns once the
// loop is running. cpp-httplib's stop() does nothing to a server whose loop
// has not started yet, so a stop() that races the thread's start would leave
// the loop running and its join() waiting for ever.
[[nodiscard]] std::thread serve_in_background(httplib::Server& server);

// A loopback port on which nothing listens (connections are refused).
[[nodiscard]] int refused_port();

// A loopback listener whose connections the kernel accepts and nobody ever
// reads or answers, until it is destroyed.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  [[nodiscard]] std::string base() const;

 private:
  int m_fd = -1;
  int m_port = 0;
};

}  // namespace e2e
