// `send <userid> "<text>"`: one text message as the corp's app to one corp
// member, with the AI disclosure in front on first contact within 24 hours,
// recorded in the message store as sent by the corp.
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "disclose.hpp"
#include "paths.hpp"
#include "store.hpp"
#include "transport.hpp"
#include "verbs.hpp"

namespace wecom {

namespace ca = comms_adapter;
namespace disclose = comms_adapter::disclose;

namespace {

// The row's identity: WeCom's msgid when it gave one, else the send time.
std::string platform_id(const std::string& user, const std::string& msgid) {
  if (!msgid.empty()) return fmt::format("{}:{}", user, msgid);
  return fmt::format("{}:sent-{}", user, now_secs());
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

  const ca::Outbound out{ca::TextBody{message.text}, ca::Address{user, std::nullopt, false}};
  spdlog::debug("sending {} bytes to {}", message.text.size(), user);
  const auto sent = transport->send(out).get();
  if (!sent) return std::unexpected(sent.error().display());

  // Delivered. A ledger that cannot be written only means the next message
  // discloses again, so it does not fail the send.
  if (auto r = disclose::record(ledger_dir, key); !r) spdlog::warn("{}", r.error());
  fmt::print("accepted {}\n", sent->id);
  std::fflush(stdout);

  const auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  auto db = store::open_messages(*path);
  if (!db) return std::unexpected(db.error());
  const ca::Inbound row{ca::TextBody{message.text}, ca::Address{account, std::nullopt, false},
                        platform_id(user, sent->id), now_secs(), true};
  if (auto r = store::insert_message(*db, row, now_secs()); !r) return std::unexpected(r.error());
  return 0;
}

}  // namespace wecom
