// `listen [--bind ADDR] [--quiet]`: the callback endpoint. Start-up resolves
// the three callback credentials, builds the crypto, opens the store and
// binds; then the main thread answers requests one at a time, forever.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>

#include "args.hpp"
#include "callback.hpp"
#include "creds.hpp"
#include "paths.hpp"
#include "server.hpp"
#include "store.hpp"
#include "verbs.hpp"
#include "wecom/crypto.hpp"

namespace wecom {
namespace {

constexpr std::string_view k_default_bind = "127.0.0.1:9377";

// This is the context's line writer. The stdio lock around one write and flush keeps each line
// whole while other threads write to standard error too.
void write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  flockfile(stderr);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

}  // namespace

VerbResult serve_callbacks(Args args) {
  const Verbose verbose = has_switch(args, "--quiet") ? Verbose::no : Verbose::yes;
  const std::string bind = flag_value(args, "--bind").value_or(std::string(k_default_bind));

  // All three credentials must exist before anything else is opened. The first missing one ends
  // start-up with its error.
  auto token = require_cred(k_callback_token);
  if (!token) return std::unexpected(token.error());
  auto key = require_cred(k_encoding_aes_key);
  if (!key) return std::unexpected(key.error());
  auto corp = require_cred(k_corp_id);
  if (!corp) return std::unexpected(corp.error());

  // The crypto is built before the store is opened, so bad credentials fail without touching the
  // database.
  auto crypto = comms_adapter::wecom::CallbackCrypto::create(std::move(token->value), key->value,
                                                             std::move(corp->value));
  if (!crypto) return std::unexpected(crypto.error().display());

  auto path = messages_path();
  if (!path) return std::unexpected(path.error());
  auto db = store::open_messages(*path);
  if (!db) return std::unexpected(db.error());

  CallbackServer server;
  // Binding before start() reports a busy or invalid address as a start-up error.
  if (auto bound = server.bind(bind); !bound) {
    return std::unexpected(fmt::format("binding {}: {}", bind, bound.error()));
  }
  server.start();
  write_line(fmt::format("listening on http://{}; messages → {}", bind, path->string()));
  write_line("(point the app's 接收消息 URL at this through an HTTPS tunnel)");

  CallbackContext ctx{*crypto, *db, verbose, now_secs, write_line, std::nullopt};
  for (;;) {
    auto pending = server.next();
    // A failed accept is only logged. The server's own thread binds again, so this loop keeps
    // waiting.
    if (!pending) {
      spdlog::warn("accept: {}", pending.error());
      continue;
    }
    // Callbacks are handled one at a time on this thread. The reader thread that holds the
    // connection waits until respond() passes it the answer.
    pending->respond(handle_callback(ctx, pending->request));
  }
}

}  // namespace wecom
