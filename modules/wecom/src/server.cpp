#include "server.hpp"

#include <httplib.h>
#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace wecom {
namespace {

// Threads that read requests. Each holds one connection (keep-alive
// included) while its request waits in the queue, so this is the number of
// clients served at once; more are accepted and wait for a thread.
constexpr std::size_t k_reader_threads = 64;
constexpr std::size_t k_keep_alive_requests = 100;
constexpr const char* k_content_type = "text/plain; charset=utf-8";

// Why `host`:`port` cannot be bound, found by trying as the library does.
std::string bind_failure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
  }
  std::string reason = "no address to bind";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
      reason = std::strerror(errno);
    } else {
      reason = "the HTTP library could not listen on it";
    }
    close(fd);
  }
  freeaddrinfo(found);
  return reason;
}

// The library's thread pool, with each thread moved to SCHED_BATCH the first
// time it runs a connection: a reader woken by its answer then waits for a
// free core instead of preempting the loop thread, whose store writes are
// what bounds the throughput.
class ReaderPool final : public httplib::TaskQueue {
 public:
  explicit ReaderPool(std::size_t n) : m_pool(n) {}
  void enqueue(std::function<void()> fn) override {
    m_pool.enqueue([fn = std::move(fn)] {
      thread_local const bool batch = [] {
        sched_param none{};
        return sched_setscheduler(0, SCHED_BATCH, &none) == 0;
      }();
      (void)batch;
      fn();
    });
  }
  void shutdown() override { m_pool.shutdown(); }

 private:
  httplib::ThreadPool m_pool;
};

}  // namespace

struct CallbackServer::Pending::Reply {
  std::promise<Answer> promise;
  bool answered = false;
  void send(Answer a) {
    if (answered) return;
    answered = true;
    promise.set_value(std::move(a));
  }
  ~Reply() { send(Answer{500, {}}); }
};

CallbackServer::Pending::Pending(CallbackRequest r, std::shared_ptr<Reply> reply)
    : request(std::move(r)), m_reply(std::move(reply)) {}
CallbackServer::Pending::Pending(Pending&&) noexcept = default;
CallbackServer::Pending::~Pending() = default;
void CallbackServer::Pending::respond(Answer answer) {
  if (m_reply) m_reply->send(std::move(answer));
}

struct CallbackServer::Impl {
  struct Item {
    CallbackRequest request;
    std::shared_ptr<Pending::Reply> reply;  // null: `request.body` is an accept error
  };

  httplib::Server http;
  HostPort where;
  std::atomic<int> last_socket{-1};
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Item> queue;
  bool stopping = false;
  std::atomic<bool> finished{false};  // the listener thread has left run()
  std::thread listener;

  // Called on a library thread: queue the request, wait for the answer.
  Answer hand_over(CallbackRequest request) {
    auto reply = std::make_shared<Pending::Reply>();
    auto answer = reply->promise.get_future();
    {
      std::lock_guard lock(mutex);
      if (stopping) return Answer{503, {}};
      queue.push_back(Item{std::move(request), std::move(reply)});
    }
    ready.notify_one();
    return answer.get();
  }

  void push_accept_error(std::string reason) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(Item{CallbackRequest{{}, {}, std::move(reason), false}, nullptr});
    }
    ready.notify_one();
  }

  static void write(httplib::Response& res, const Answer& a) {
    res.status = a.status;
    res.set_content(a.body, k_content_type);
  }

  // The library's listen(2) backlog is 5; 64 clients connecting at once
  // would overflow it and wait a second for the SYN retry.
  void widen_backlog() {
    if (const int fd = last_socket.load(); fd >= 0) ::listen(fd, SOMAXCONN);
  }

  void install_handlers() {
    http.new_task_queue = [] { return new ReaderPool(k_reader_threads); };
    http.set_keep_alive_max_count(k_keep_alive_requests);
    // Answers are small and written in pieces; waiting for the peer's
    // delayed ACK before the last piece would add 40 ms to each.
    http.set_tcp_nodelay(true);
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which
    // would let a second `listen` share the port instead of failing.
    http.set_socket_options([this](int fd) {
      const int yes = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      last_socket = fd;
    });
    // Everything but POST is answered without reading a body; a request that
    // announced one has its connection closed after the answer.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST") return httplib::Server::HandlerResponse::Unhandled;
      write(res, hand_over(CallbackRequest{req.method, req.target, {}, true}));
      const bool has_body =
          req.has_header("Transfer-Encoding") ||
          (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
      if (has_body) res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    });
    const std::string any_path = "[\\s\\S]*";
    http.Post(any_path, [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& read) {
      std::string body;
      const bool ok = read([&](const char* data, std::size_t n) {
        if (body.size() < k_body_cap) body.append(data, std::min(n, k_body_cap - body.size()));
        return true;  // bytes past the cap are read and dropped
      });
      write(res, hand_over(CallbackRequest{req.method, req.target, std::move(body), ok}));
    });
    // A POST without a body never reaches the content reader.
    http.Post(any_path, [this](const httplib::Request& req, httplib::Response& res) {
      write(res, hand_over(CallbackRequest{req.method, req.target, req.body.substr(0, k_body_cap),
                                           true}));
    });
  }

  void run() {
    for (;;) {
      const bool ended = http.listen_after_bind();
      const int err = errno;
      {
        std::lock_guard lock(mutex);
        if (ended || stopping) return;
      }
      push_accept_error(err != 0 ? std::strerror(err) : "the listening socket failed");
      // Bind again so that waiting can go on.
      while (!http.bind_to_port(where.host, where.port)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      widen_backlog();
    }
  }
};

std::expected<HostPort, std::string> split_host_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected(std::string("invalid socket address"));
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  int value = 0;
  if (port.empty()) return std::unexpected(std::string("invalid port value"));
  for (const char c : port) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid port value"));
    value = value * 10 + (c - '0');
    if (value > 65535) return std::unexpected(std::string("invalid port value"));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{std::string(host), value};
}

CallbackServer::CallbackServer() : m(std::make_unique<Impl>()) { m->install_handlers(); }

CallbackServer::~CallbackServer() {
  std::deque<Impl::Item> dropped;
  {
    std::lock_guard lock(m->mutex);
    m->stopping = true;
    dropped.swap(m->queue);
  }
  dropped.clear();  // their waiting threads get a 500
  if (m->listener.joinable()) {
    // stop() only reaches a server whose loop has begun, so wait for the loop
    // to begin or for the thread to give up; a stop() that came too early would
    // leave the loop running and the join below waiting for ever.
    while (!m->http.is_running() && !m->finished) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (m->http.is_running()) m->http.stop();
    m->listener.join();
  }
}

std::expected<void, std::string> CallbackServer::bind(std::string_view address) {
  auto where = split_host_port(address);
  if (!where) return std::unexpected(where.error());
  m->where = *where;
  if (!m->http.bind_to_port(where->host, where->port)) {
    return std::unexpected(bind_failure(where->host, where->port));
  }
  m->widen_backlog();
  return {};
}

void CallbackServer::start() {
  m->listener = std::thread([this] {
    m->run();
    m->finished = true;
  });
}

std::expected<CallbackServer::Pending, std::string> CallbackServer::next() {
  std::unique_lock lock(m->mutex);
  m->ready.wait(lock, [&] { return !m->queue.empty(); });
  Impl::Item item = std::move(m->queue.front());
  m->queue.pop_front();
  lock.unlock();
  if (!item.reply) return std::unexpected(std::move(item.request.body));
  return Pending(std::move(item.request), std::move(item.reply));
}

}  // namespace wecom
