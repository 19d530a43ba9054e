#include "wecom/http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace comms_adapter::wecom {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl's write callback: append to the std::string behind `user`. No
// exception may cross into curl, so an allocation failure aborts the
// transfer instead (curl then reports a write error).
extern "C" std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
};

void HttpClient::HandleDeleter::operator()(Handle* h) const {
  if (h->curl != nullptr) curl_easy_cleanup(h->curl);
  delete h;
}

std::string form_encode(std::string_view value) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 0x0F];
    }
  }
  return out;
}

HttpClient::HttpClient(Timeouts timeouts) : m_timeouts(timeouts) { global_init_once(); }

HttpClient::~HttpClient() = default;

HttpClient::HandlePtr HttpClient::acquire() {
  {
    std::lock_guard lock(m_idle_mutex);
    if (!m_idle.empty()) {
      HandlePtr h = std::move(m_idle.back());
      m_idle.pop_back();
      return h;
    }
  }
  HandlePtr h(new Handle);
  h->curl = curl_easy_init();
  return h;
}

void HttpClient::release(HandlePtr h) {
  std::lock_guard lock(m_idle_mutex);
  m_idle.push_back(std::move(h));
}

std::expected<HttpAnswer, std::string> HttpClient::get(const std::string& url) {
  return perform(url, nullptr);
}

std::expected<HttpAnswer, std::string> HttpClient::post_json(const std::string& url,
                                                             const std::string& body) {
  return perform(url, &body);
}

std::expected<HttpAnswer, std::string> HttpClient::perform(const std::string& url,
                                                           const std::string* json_body) {
  HandlePtr h = acquire();
  if (h->curl == nullptr) return std::unexpected(std::string("cannot create a curl handle"));
  CURL* c = h->curl;
  // Forget the previous request's options; the handle's open connections stay.
  curl_easy_reset(c);

  HttpAnswer answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  Slist headers;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeouts.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeouts.total.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (json_body != nullptr) {
    // "Expect:" stops curl from waiting for a 100 Continue on larger bodies.
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    if (list != nullptr) list = curl_slist_append(list, "Expect:");
    headers.reset(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  std::string failure;
  if (rc != CURLE_OK) {
    failure = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  // The handle must not keep pointers into this frame once it is idle.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  release(std::move(h));
  if (!failure.empty()) return std::unexpected(failure);
  return answer;
}

}  // namespace comms_adapter::wecom
