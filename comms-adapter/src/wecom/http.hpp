// The HTTPS client under the WeCom transport: libcurl easy handles kept in a
// small pool, so that consecutive requests of one transport (a token fetch
// and the send that follows it, or the parts of a long reply) travel over
// one kept-alive connection. TLS is verified against the system's roots, the
// usual proxy variables (https_proxy, http_proxy, no_proxy, …) are honoured,
// redirects are not followed, and every request has a connect and a total
// time-out so that nothing hangs.
//
// http.cpp is one of the few files that include curl; it loads libcurl when
// the first request is made, so a process that makes none never loads it.
// Failures are returned as the client's own description; callers must
// remove the request URL from it (see `scrub` in app.hpp) because WeCom's
// URLs carry secrets. A libcurl that cannot be loaded is such a failure.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace comms_adapter::wecom {

struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{30'000};
};

// A complete HTTP exchange: the status code and the whole body.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

// `application/x-www-form-urlencoded` serialisation of one name or value:
// ASCII letters, digits and *-._ stay, space becomes +, every other byte %XX.
[[nodiscard]] std::string form_encode(std::string_view value);

class HttpClient {
 public:
  explicit HttpClient(Timeouts timeouts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET `url`. The error is curl's description of why the exchange failed.
  [[nodiscard]] std::expected<HttpAnswer, std::string> get(const std::string& url);
  // POST `body` to `url` with the content type "application/json".
  [[nodiscard]] std::expected<HttpAnswer, std::string> post_json(const std::string& url,
                                                                 const std::string& body);

 private:
  struct Handle;
  struct HandleDeleter {
    void operator()(Handle* h) const;
  };
  using HandlePtr = std::unique_ptr<Handle, HandleDeleter>;

  [[nodiscard]] std::expected<HttpAnswer, std::string> perform(const std::string& url,
                                                               const std::string* json_body);
  HandlePtr acquire();
  void release(HandlePtr h);

  Timeouts m_timeouts;
  // Idle handles, each with its open connections. Held only to take or
  // return a handle, never during a request.
  std::mutex m_idle_mutex;
  std::vector<HandlePtr> m_idle;
};

}  // namespace comms_adapter::wecom
