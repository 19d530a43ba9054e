// libcurl is loaded on first use (dlopen) rather than linked: it brings some
// thirty libraries (TLS, Kerberos, LDAP, …) whose loading costs every
// process of the program about 15 ms at start, and only `send` and `status`
// ever make a request. The calls go through the table below, filled once.
#include "wecom/http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <mutex>

namespace comms_adapter::wecom {
namespace {

constexpr const char* k_libcurl = "libcurl.so.4";

struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

template <typename F>
bool bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  return slot != nullptr;
}

std::expected<CurlApi, std::string> load_curl() {
  void* lib = dlopen(k_libcurl, RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return std::unexpected(std::string("cannot load ") + k_libcurl + ": " +
                           (why != nullptr ? why : "unknown error"));
  }
  CurlApi api{};
  const bool ok = bind(lib, "curl_global_init", api.global_init) &&
                  bind(lib, "curl_easy_init", api.easy_init) &&
                  bind(lib, "curl_easy_cleanup", api.easy_cleanup) &&
                  bind(lib, "curl_easy_reset", api.easy_reset) &&
                  bind(lib, "curl_easy_setopt", api.easy_setopt) &&
                  bind(lib, "curl_easy_perform", api.easy_perform) &&
                  bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
                  bind(lib, "curl_easy_strerror", api.easy_strerror) &&
                  bind(lib, "curl_slist_append", api.slist_append) &&
                  bind(lib, "curl_slist_free_all", api.slist_free_all);
  if (!ok) return std::unexpected(std::string(k_libcurl) + " lacks a libcurl function");
  // The library stays loaded for the life of the process.
  api.global_init(CURL_GLOBAL_DEFAULT);
  return api;
}

// The loaded table, or why libcurl could not be loaded; tried once.
const std::expected<CurlApi, std::string>& curl_api() {
  static const std::expected<CurlApi, std::string> api = load_curl();
  return api;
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
  void operator()(curl_slist* l) const { curl_api()->slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
};

void HttpClient::HandleDeleter::operator()(Handle* h) const {
  if (h->curl != nullptr) curl_api()->easy_cleanup(h->curl);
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

HttpClient::HttpClient(Timeouts timeouts) : m_timeouts(timeouts) {}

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
  h->curl = curl_api()->easy_init();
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
  const auto& loaded = curl_api();
  if (!loaded) return std::unexpected(loaded.error());
  const CurlApi& api = *loaded;
  HandlePtr h = acquire();
  if (h->curl == nullptr) return std::unexpected(std::string("cannot create a curl handle"));
  CURL* c = h->curl;
  // Forget the previous request's options; the handle's open connections stay.
  api.easy_reset(c);

  HttpAnswer answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  Slist headers;
  // Through the table there is no type check: numbers go as long, sizes as
  // curl_off_t, as curl's variadic setopt expects.
  api.easy_setopt(c, CURLOPT_URL, url.c_str());
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeouts.connect.count()));
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(m_timeouts.total.count()));
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  if (json_body != nullptr) {
    // "Expect:" stops curl from waiting for a 100 Continue on larger bodies.
    curl_slist* list = api.slist_append(nullptr, "Content-Type: application/json");
    if (list != nullptr) list = api.slist_append(list, "Expect:");
    headers.reset(list);
    api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
    api.easy_setopt(c, CURLOPT_POSTFIELDS, json_body->c_str());
  }

  const CURLcode rc = api.easy_perform(c);
  std::string failure;
  if (rc != CURLE_OK) {
    failure = errbuf[0] != '\0' ? std::string(errbuf) : std::string(api.easy_strerror(rc));
  } else {
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  // The handle must not keep pointers into this frame once it is idle.
  api.easy_setopt(c, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  api.easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  api.easy_setopt(c, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  release(std::move(h));
  if (!failure.empty()) return std::unexpected(failure);
  return answer;
}

}  // namespace comms_adapter::wecom
