// `status [--json]`: credentials present? app alive? who may command? The
// report shows where each credential was found and how long it is, never a
// value; whether the app can obtain an access token; and the allowlist.
// Exit 0 only when the app is ready, so scripts need not parse the output.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "allowlist_file.hpp"
#include "creds.hpp"
#include "paths.hpp"
#include "text/text.hpp"
#include "transport.hpp"
#include "verbs.hpp"

namespace wecom {
namespace {

namespace ca = comms_adapter;
using json = nlohmann::ordered_json;

struct CredLine {
  std::string_view name;
  std::string source;  // "env", "secrets" or "missing"
  std::size_t length = 0;
};

struct AppState {
  bool ready = false;
  std::string detail;
};

std::vector<CredLine> credential_lines() {
  std::vector<CredLine> lines;
  for (const Cred& c : k_creds) {
    const auto r = resolve_cred(c.env, c.keys);
    if (!r) {
      lines.push_back({c.env, "missing", 0});
    } else {
      // Keep the length only; the value goes out of scope here.
      lines.push_back({c.env, r->source.starts_with("env:") ? "env" : "secrets",
                       tolva_core::text::char_count(r->value)});
    }
  }
  return lines;
}

AppState app_state() {
  auto transport = channel();
  if (!transport) return {false, transport.error()};
  const ca::Health health = transport->health().get();
  if (std::holds_alternative<ca::Up>(health)) {
    return {true, fmt::format("app alive (corp {})", transport->describe().account)};
  }
  if (const auto* d = std::get_if<ca::Degraded>(&health)) return {false, d->message};
  return {false, std::get<ca::Down>(health).message};
}

// Left-aligned in `width` characters (Unicode scalar values); never cut.
std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = tolva_core::text::char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string text_report(const AppState& app, const std::vector<CredLine>& creds,
                        const Allowlist& allowed) {
  std::string out = fmt::format("app     {}\n", app.ready ? app.detail : "NOT READY");
  if (!app.ready) out += fmt::format("        {}\n", app.detail);
  for (const auto& c : creds) {
    if (c.source == "missing") {
      out += fmt::format("cred    {} MISSING\n", pad(c.name, 24));
    } else {
      out += fmt::format("cred    {} {} ({} chars)\n", pad(c.name, 24), c.source, c.length);
    }
  }
  if (allowed.empty()) {
    out += "allow   (empty \u2014 nobody may reach the fleet over WeCom)\n";
  }
  for (const auto& [id, entry] : allowed) {
    out += fmt::format("allow   {} {} {}\n", pad(entry.role.as_str(), 10), pad(id, 16),
                       entry.name ? std::string_view(*entry.name) : "\u2014");
  }
  return out;
}

std::string json_report(const AppState& app, const std::vector<CredLine>& creds,
                        const Allowlist& allowed, const std::string& store) {
  json credentials = json::array();
  for (const auto& c : creds) {
    credentials.push_back(json{{"name", c.name}, {"source", c.source}, {"length", c.length}});
  }
  json entries = json::array();
  for (const auto& [id, entry] : allowed) {
    json e;
    e["id"] = id;
    e["role"] = entry.role.as_str();
    e["name"] = entry.name ? json(*entry.name) : json(nullptr);
    entries.push_back(std::move(e));
  }
  json report;
  report["ready"] = app.ready;
  report["detail"] = app.detail;
  report["credentials"] = std::move(credentials);
  report["allowed"] = std::move(entries);
  report["store"] = store;
  return report.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

VerbResult status_verb(Args args) {
  const bool as_json = has_switch(args, "--json");
  const auto creds = credential_lines();
  const AppState app = app_state();
  const Allowlist allowed = allowlist();
  const auto store = messages_path();
  if (!store) return std::unexpected(store.error());

  // Nothing is printed before this point: a report is complete or absent.
  fmt::print("{}", as_json ? json_report(app, creds, allowed, store->string())
                           : text_report(app, creds, allowed));
  return app.ready ? 0 : 1;
}

}  // namespace wecom
