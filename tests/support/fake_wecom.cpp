/*
 * Serves a loopback HTTP API on a kernel-chosen port, using cpp-httplib on a background thread.
 * Each GET or POST is recorded under one mutex, and then answered from that path's queue of
 * scripted replies. When the queue is empty, the answer is the built-in default for gettoken,
 * message/send or anything else. The mutex covers the request log, the script queues and the msgid
 * counter, because handlers run on server threads while the test reads the log. `refused_port` and
 * `SilentServer` reuse `bound_socket` for a port with no listener and a listener that never
 * answers.
 */
#include "fake_wecom.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace e2e {
namespace {

// A socket bound to 127.0.0.1 on a port the kernel picks.
int bound_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname then reads back the number it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

FakeWecom::FakeWecom() : m_server(std::make_unique<httplib::Server>()) {
  // The handler runs on the server's worker threads, so shared state is touched only under
  // m_mutex.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    r.path = req.path;
    const auto q = req.target.find('?');
    // The query is cut from the raw target after the first '?'. A request with no '?' records an
    // empty query.
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    r.content_type = req.get_header_value("Content-Type");
    r.body = req.body;
    r.client_port = req.remote_port;
    {
      std::lock_guard lock(m_mutex);
      m_requests.push_back(r);
    }
    // answer() takes the lock itself, so the recording lock must be released first, since
    // std::mutex is not recursive.
    const Reply reply = answer(req.path);
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  };
  m_server->set_tcp_nodelay(true);
  // The ".*" patterns route every path to the same handler. Unknown paths are still recorded and
  // get the default 404 body.
  m_server->Get(".*", handler);
  m_server->Post(".*", handler);
  m_port = m_server->bind_to_any_port("127.0.0.1");
  if (m_port <= 0) throw std::runtime_error("fake WeCom: cannot bind");
  // serve_in_background returns only once the loop runs, so the destructor's stop() always takes
  // effect.
  m_thread = serve_in_background(*m_server);
}

FakeWecom::~FakeWecom() {
  m_server->stop();
  if (m_thread.joinable()) m_thread.join();
}

std::string FakeWecom::base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

void FakeWecom::script(const std::string& path, Reply reply) {
  std::lock_guard lock(m_mutex);
  // Replies queued for the same path are used in order, one per request.
  m_script[path].push_back(std::move(reply));
}

std::vector<Recorded> FakeWecom::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::vector<Recorded> FakeWecom::requests(const std::string& path) const {
  std::vector<Recorded> out;
  // This filters a copy taken under the lock, so no lock is held while filtering.
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

Reply FakeWecom::answer(const std::string& path) {
  std::lock_guard lock(m_mutex);
  // operator[] creates an empty queue for a path that was never scripted, which then falls through
  // to the defaults.
  auto& queue = m_script[path];
  if (!queue.empty()) {
    Reply r = std::move(queue.front());
    queue.pop_front();
    return r;
  }
  if (path == k_gettoken) {
    return {200,
            R"({"errcode":0,"errmsg":"ok","access_token":")" + token() + R"(","expires_in":7200})"};
  }
  if (path == k_message_send) {
    // The counter is bumped under the lock, so msgids go msg-1, msg-2, … in arrival order across
    // all connections.
    return {200, R"({"errcode":0,"errmsg":"ok","msgid":"msg-)" + std::to_string(++m_msg_count) +
                     R"("})"};
  }
  return {404, R"({"errcode":404,"errmsg":"no such api"})"};
}

std::thread serve_in_background(httplib::Server& server) {
  // The flag is shared with the thread, so the wait below also ends if listen_after_bind returns
  // without ever running.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread loop([&server, ended] {
    server.listen_after_bind();
    *ended = true;
  });
  while (!server.is_running() && !*ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return loop;
}

int refused_port() {
  int port = 0;
  ::close(bound_socket(port));
  return port;
}

SilentServer::SilentServer() {
  m_fd = bound_socket(m_port);
  // With a backlog of 16, the kernel completes handshakes, but nothing calls accept or reads from
  // them.
  if (::listen(m_fd, 16) != 0) {
    ::close(m_fd);
    throw std::runtime_error("listen failed");
  }
}

SilentServer::~SilentServer() { ::close(m_fd); }

std::string SilentServer::base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

}  // namespace e2e
