// wecom-sim: plays WeCom against a callback URL. Sends the URL-verification
// handshake, a text, image or event callback, or a timed flood of distinct
// text callbacks over many connections (the benchmark's load).
#include <fmt/format.h>
#include <httplib.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "sim.hpp"

namespace {

using namespace wecom_sim;

// Printed for --help or -h, when there are no arguments, after a parse error and for an unknown
// command.
constexpr std::string_view k_usage = R"(wecom-sim — plays WeCom against a tolva-wecom callback URL

  wecom-sim handshake URL [--echo TEXT]
  wecom-sim text URL --from USERID (--content TEXT | --content-stdin) [--msgid ID]
                     [--skew SECONDS] [--no-create-time]
  wecom-sim image URL --from USERID [--msgid ID]
  wecom-sim event URL --from USERID
  wecom-sim flood URL [--connections N] [--seconds S] [--handshake] [--from USERID]
                      [--latencies FILE]

The secrets come from WECOM_CALLBACK_TOKEN, WECOM_ENCODING_AES_KEY and
WECOM_CORP_ID, as for `tolva-wecom listen`, or from --token, --key and --corp.
--skew signs the callback with a timestamp that many seconds from now.
Prints the HTTP status (and the answer's body, if any); exits 0 on 200.
flood prints one line: requests, answers by status, rate and latency;
--latencies appends each request's latency in milliseconds to FILE.)";

// values maps each "--flag" to its argument, or to "" for a switch. A repeated flag keeps its last
// value, and get returns the fallback when the flag is absent.
struct Options {
  std::string command, url;
  std::map<std::string, std::string> values;
  bool has(const std::string& k) const { return values.contains(k); }
  std::string get(const std::string& k, std::string fallback = {}) const {
    auto it = values.find(k);
    return it == values.end() ? fallback : it->second;
  }
};

std::expected<Options, std::string> parse(int argc, char** argv) {
  static const std::vector<std::string> k_switches{"--content-stdin", "--handshake",
                                                   "--no-create-time"};
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--")) {
      // Any "--" word not listed here takes the next argument as its value, even one starting with
      // "--". Example: "--content --from" stores "--from" as the content.
      if (std::find(k_switches.begin(), k_switches.end(), a) != k_switches.end()) {
        o.values[a] = "";
      } else if (i + 1 < argc) {
        o.values[a] = argv[++i];
      } else {
        return std::unexpected(fmt::format("{} needs a value", a));
      }
    } else {
      positional.push_back(a);
    }
  }
  // Flags and the two positionals may come in any order; the first positional is the command and
  // the second the URL.
  if (positional.size() != 2) return std::unexpected(std::string("expected a command and a URL"));
  o.command = positional[0];
  o.url = positional[1];
  return o;
}

std::string env_or(const Options& o, const char* flag, const char* env) {
  // A flag wins over the environment. With neither, an empty string goes to
  // CallbackCrypto::create.
  if (o.has(flag)) return o.get(flag);
  const char* v = std::getenv(env);
  return v != nullptr ? v : "";
}

std::int64_t now() {
  // Wall-clock seconds since the Unix epoch, because this value goes into the signed timestamp and
  // CreateTime.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int report(const Reply& r) {
  // Status 0 is how send marks "no HTTP answer", which gives exit 2. Otherwise the exit is 0 for
  // 200 and 1 for any other status.
  if (r.status == 0) {
    fmt::print(stderr, "wecom-sim: no answer: {}\n", r.error);
    return 2;
  }
  fmt::print("{}\n", r.status);
  if (!r.body.empty()) fmt::print("{}\n", r.body);
  return r.status == 200 ? 0 : 1;
}

// Each thread fills its own copy, which is merged into one total under the mutex when the thread
// ends. errors counts requests with no answer plus callbacks that could not be built.
struct FloodResult {
  std::size_t requests = 0, errors = 0;
  std::map<int, std::size_t> statuses;
  std::vector<double> latencies_ms;
};

int flood(const Options& o, const CallbackCrypto& crypto, const Url& url) {
  // A non-numeric or non-positive --connections (atoi gives 0) becomes 1, and --seconds is floored
  // at 0.1.
  const int connections = std::max(1, std::atoi(o.get("--connections", "64").c_str()));
  const double seconds = std::max(0.1, std::atof(o.get("--seconds", "10").c_str()));
  const bool handshakes = o.has("--handshake");
  const std::string from = o.get("--from", "flood");
  // One nonce per run makes the MsgIds "run-t-n" distinct across runs, threads and iterations.
  const std::string run = nonce();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);

  std::mutex mutex;
  FloodResult total;
  std::vector<std::thread> threads;
  for (int t = 0; t < connections; ++t) {
    threads.emplace_back([&, t] {
      // The load generator shares the cores with the server under test;
      // batch scheduling keeps its wake-ups from preempting the server.
      sched_param none{};
      sched_setscheduler(0, SCHED_BATCH, &none);
      httplib::Client client(url.origin);
      client.set_keep_alive(true);
      // The target already carries an encoded query; encoding it again would change the signed
      // values.
      client.set_url_encode(false);
      client.set_tcp_nodelay(true);
      client.set_connection_timeout(5);
      client.set_read_timeout(10);
      FloodResult mine;
      // The deadline is checked only before each request, so the last one may finish after it.
      // elapsed is taken after every join, so it covers that.
      for (std::size_t n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
        const std::string ts = std::to_string(now());
        auto cb =
            handshakes
                ? handshake(crypto, url.path, fmt::format("echo-{}-{}", t, n), ts, nonce())
                : message_callback(crypto, url.path,
                                   text_xml(crypto.corp_id(), from,
                                            fmt::format("flood message {} of connection {}", n, t),
                                            fmt::format("{}-{}-{}", run, t, n), now()),
                                   crypto.corp_id(), ts, nonce());
        // Stops this connection's loop, unlike a request that gets no answer, which only counts
        // and goes on.
        if (!cb) {
          ++mine.errors;
          break;
        }
        // Latency covers only the HTTP exchange, not the building and sealing above.
        const auto sent = std::chrono::steady_clock::now();
        auto r = handshakes ? client.Get(cb->target.c_str())
                            : client.Post(cb->target.c_str(), cb->body, "application/xml");
        const auto done = std::chrono::steady_clock::now();
        ++mine.requests;
        // A request with no answer counts as a request and an error but records no latency.
        if (!r) {
          ++mine.errors;
          continue;
        }
        ++mine.statuses[r->status];
        mine.latencies_ms.push_back(std::chrono::duration<double, std::milli>(done - sent).count());
      }
      std::lock_guard lock(mutex);
      total.requests += mine.requests;
      total.errors += mine.errors;
      for (auto [s, c] : mine.statuses) total.statuses[s] += c;
      total.latencies_ms.insert(total.latencies_ms.end(), mine.latencies_ms.begin(),
                                mine.latencies_ms.end());
    });
  }
  for (auto& th : threads) th.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto& l = total.latencies_ms;
  std::sort(l.begin(), l.end());
  // Nearest rank over the sorted list: index floor(p × size), capped at the last entry. Example:
  // 200 samples and p = 0.99 give index 198. An empty list gives 0.
  auto pct = [&](double p) {
    return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(p * l.size()))];
  };
  std::string statuses;
  for (auto [s, c] : total.statuses) statuses += fmt::format(" status_{}={}", s, c);
  if (o.has("--latencies")) {
    // Append mode lets runs accumulate. If the file cannot be opened, no latencies are written and
    // the summary still prints.
    std::FILE* f = std::fopen(o.get("--latencies").c_str(), "a");
    if (f != nullptr) {
      for (const double ms : l) fmt::print(f, "{:.3f}\n", ms);
      std::fclose(f);
    }
  }
  // rate counts only answers with status 200, per second of elapsed time.
  fmt::print("requests={} errors={}{} seconds={:.2f} rate={:.1f} p50_ms={:.2f} p99_ms={:.2f}\n",
             total.requests, total.errors, statuses, elapsed,
             static_cast<double>(total.statuses[200]) / elapsed, pct(0.50), pct(0.99));
  // Exit 0 only when nothing failed and every answer was 200.
  return total.errors == 0 && total.statuses.size() == 1 && total.statuses.contains(200) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    fmt::print("{}\n", k_usage);
    // With no arguments the exit is 2; --help or -h exits 0.
    return argc < 2 ? 2 : 0;
  }
  auto opts = parse(argc, argv);
  if (!opts) {
    fmt::print(stderr, "wecom-sim: {}\n\n{}\n", opts.error(), k_usage);
    return 2;
  }
  const Options& o = *opts;
  auto crypto = CallbackCrypto::create(env_or(o, "--token", "WECOM_CALLBACK_TOKEN"),
                                       env_or(o, "--key", "WECOM_ENCODING_AES_KEY"),
                                       env_or(o, "--corp", "WECOM_CORP_ID"));
  if (!crypto) {
    fmt::print(stderr, "wecom-sim: {}\n", crypto.error().display());
    return 2;
  }
  auto url = parse_url(o.url);
  if (!url) {
    fmt::print(stderr, "wecom-sim: {}\n", url.error());
    return 2;
  }
  // --skew is a signed count of seconds. Example: --skew -600 signs with a timestamp ten minutes
  // in the past.
  const std::string ts = std::to_string(now() + std::atoll(o.get("--skew", "0").c_str()));
  // The default MsgId is two nonces joined, 20 digits.
  const std::string msg_id = o.get("--msgid", nonce() + nonce());
  const std::string from = o.get("--from", "sim");

  std::expected<Callback, std::string> cb;
  std::string method = "POST";
  if (o.command == "handshake") {
    method = "GET";
    cb = handshake(*crypto, url->path, o.get("--echo", nonce()), ts, nonce());
  } else if (o.command == "text") {
    std::string content = o.get("--content");
    if (o.has("--content-stdin")) {
      // Standard input replaces any --content.
      content.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    // Left empty by --no-create-time, so text_xml omits CreateTime.
    std::optional<std::int64_t> created;
    if (!o.has("--no-create-time")) created = now();
    cb = message_callback(*crypto, url->path,
                          text_xml(crypto->corp_id(), from, content, msg_id, created),
                          crypto->corp_id(), ts, nonce());
  } else if (o.command == "image") {
    cb = message_callback(*crypto, url->path, image_xml(crypto->corp_id(), from, msg_id, now()),
                          crypto->corp_id(), ts, nonce());
  } else if (o.command == "event") {
    cb = message_callback(*crypto, url->path, event_xml(crypto->corp_id(), from, now()),
                          crypto->corp_id(), ts, nonce());
  } else if (o.command == "flood") {
    // flood prints its own summary and exit code, and bypasses report.
    return flood(o, *crypto, *url);
  } else {
    fmt::print(stderr, "wecom-sim: unknown command {}\n\n{}\n", o.command, k_usage);
    return 2;
  }
  if (!cb) {
    fmt::print(stderr, "wecom-sim: {}\n", cb.error());
    return 2;
  }
  return report(send(url->origin, method, *cb));
}
