// What `listen` does with one request, apart from HTTP: the handshake (GET),
// message callbacks (POST: verify, decrypt, check the ±300 s window, store
// text messages), and 405 for every other method. The crypto, the store
// connection, the clock and the notice sink are lent by the verb; the context
// keeps only the prepared insert statement. Every call happens on the one
// loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "server.hpp"
#include "store.hpp"
#include "wecom/crypto.hpp"

namespace wecom {

// Callbacks whose timestamp lies further than this from our clock are refused.
inline constexpr std::int64_t k_window_secs = 300;

enum class Verbose { no, yes };

struct CallbackContext {
  const comms_adapter::wecom::CallbackCrypto& crypto;
  store::Database& db;
  Verbose verbose;
  std::function<std::int64_t()> now;             // seconds since the epoch
  std::function<void(std::string_view)> notice;  // one line for standard error
  std::optional<store::Statement> insert;        // prepared on first use, then kept
};

// The answer to one request, every side effect (store row, notice, warning
// through the logger) already done.
[[nodiscard]] Answer handle_callback(CallbackContext& ctx, const CallbackRequest& request);

// "+12", "-7", "0": an optional sign and one or more digits that fit in a
// signed 64-bit integer; nothing else.
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view text);

// Whether `timestamp` is at most `window` seconds from `now`, either way,
// without overflow.
[[nodiscard]] bool within_window(std::int64_t now, std::int64_t timestamp, std::int64_t window);

}  // namespace wecom
