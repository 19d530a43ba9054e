// The HTTP side of `listen`: cpp-httplib accepts connections and reads
// requests on its own threads, and hands each whole request (method, target,
// body cut at 1 MiB) through a queue to the one thread that calls `next`.
// That thread answers each request before it takes the next, so requests are
// handled strictly one at a time, in the order they finished arriving.
// Only this file's implementation includes httplib.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wecom {

// POST bodies are read up to this many bytes; the rest is discarded.
inline constexpr std::size_t k_body_cap = 1024 * 1024;

struct CallbackRequest {
  std::string method;   // as sent: "GET", "POST", "HEAD", …
  std::string target;   // path and query, still percent-encoded
  std::string body;     // at most k_body_cap bytes
  bool body_ok = true;  // false when reading the body failed
};

struct Answer {
  int status = 200;
  std::string body;  // sent as text/plain; charset=utf-8
};

class CallbackServer {
 public:
  // One request taken from the queue, with the way to answer it. Calling
  // `respond` more than once, or never, is harmless: an unanswered request
  // gets a 500 when its `Pending` is destroyed.
  class Pending {
   public:
    CallbackRequest request;
    void respond(Answer answer);
    ~Pending();
    Pending(Pending&&) noexcept;
    Pending& operator=(Pending&&) = delete;

   private:
    friend class CallbackServer;
    struct Reply;
    Pending(CallbackRequest r, std::shared_ptr<Reply> reply);
    std::shared_ptr<Reply> m_reply;
  };

  CallbackServer();
  ~CallbackServer();  // stops accepting and joins the library's threads
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  // Resolves "host:port", "[v6]:port" or "name:port" and binds the first
  // socket address that can be bound. Error: why it could not.
  [[nodiscard]] std::expected<void, std::string> bind(std::string_view address);

  // Starts accepting connections on the library's threads.
  void start();

  // Blocks until the next whole request. Error: the listening socket failed
  // (the reason); the server is re-bound and waiting may go on.
  [[nodiscard]] std::expected<Pending, std::string> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

// Splits "host:port" / "[v6]:port" into the host to resolve and the port.
// Error: "invalid socket address".
struct HostPort {
  std::string host;
  int port = 0;
};
[[nodiscard]] std::expected<HostPort, std::string> split_host_port(std::string_view address);

}  // namespace wecom
