// `send <userid> "<text>"`: one text message as the corp's app to one corp
// member, with the AI disclosure in front on first contact within 24 hours,
// recorded in the message store as sent by the corp.
//
// WeCom keeps at most 2048 bytes of a text and silently drops the rest, so a
// longer message goes out as consecutive parts (see split.hpp) over the one
// transport and its one token. Each delivered part prints its own
// "accepted" line and is stored as its own row; when part k fails, the
// error says how many parts the recipient has already seen.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "disclose.hpp"
#include "paths.hpp"
#include "split.hpp"
#include "store.hpp"
#include "transport.hpp"
#include "verbs.hpp"

namespace wecom {

namespace ca = comms_adapter;
namespace disclose = comms_adapter::disclose;

namespace {

// The row's identity: WeCom's msgid when it gave one, else the send time,
// with the part's number when the message went out in several parts.
std::string platform_id(const std::string& user, const std::string& msgid, std::size_t part,
                        std::size_t parts) {
  if (!msgid.empty()) return fmt::format("{}:{}", user, msgid);
  if (parts == 1) return fmt::format("{}:sent-{}", user, now_secs());
  return fmt::format("{}:sent-{}-{}", user, now_secs(), part);
}

}  // namespace

VerbResult send_verb(Args args) {
  const auto pos = positionals(args);
  if (pos.size() < 2) return std::unexpected(std::string("usage: wecom send <userid> \"<text>\""));
  const std::string& user = pos[0];
  const std::string& text = pos[1];

  const auto home = fleet_home();
  if (!home) return std::unexpected(home.error());
  const std::filesystem::path ledger_dir = *home / "config";
  const std::string key = "wecom:" + user;
  const auto message = disclose::enforce(ledger_dir, key, text);
  if (message.prepended) {
    fmt::print(stderr, "disclosure prepended (first contact in 24h)\n");
    std::fflush(stderr);
  }

  auto transport = channel();
  if (!transport) return std::unexpected(transport.error());
  const std::string account = transport->describe().account;

  const auto parts = split_message(message.text, ca::wecom::k_text_limit);
  const std::size_t n = parts.size();
  // What the recipient has seen so far, in front of a failure of part k > 1.
  auto failure = [n](std::size_t delivered, const std::string& error) {
    if (n == 1) return error;
    return fmt::format("delivered {} of {} parts; {}", delivered, n, error);
  };

  std::optional<store::Database> db;
  for (std::size_t k = 1; k <= n; ++k) {
    const std::string part(parts[k - 1]);
    const ca::Outbound out{ca::TextBody{part}, ca::Address{user, std::nullopt, false}};
    spdlog::debug("sending part {} of {} ({} bytes) to {}", k, n, part.size(), user);
    const auto sent = transport->send(out).get();
    if (!sent) return std::unexpected(failure(k - 1, sent.error().display()));

    // Delivered. The disclosure went out with the first part. A ledger that
    // cannot be written only means the next message discloses again.
    if (k == 1) {
      if (auto r = disclose::record(ledger_dir, key); !r) spdlog::warn("{}", r.error());
    }
    fmt::print("accepted {}\n", sent->id);
    std::fflush(stdout);

    if (!db) {
      const auto path = messages_path();
      if (!path) return std::unexpected(failure(k, path.error()));
      auto opened = store::open_messages(*path);
      if (!opened) return std::unexpected(failure(k, opened.error()));
      db = std::move(*opened);
    }
    const ca::Inbound row{ca::TextBody{part}, ca::Address{account, std::nullopt, false},
                          platform_id(user, sent->id, k, n), now_secs(), true};
    if (auto r = store::insert_message(*db, row, now_secs()); !r) {
      return std::unexpected(failure(k, r.error()));
    }
  }
  return 0;
}

}  // namespace wecom
