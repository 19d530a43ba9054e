// The transport-neutral channel contract: what a message is, who it is
// addressed to, what a transport can carry, and the one error type every
// transport operation reports. Plain values that own their texts.
//
// Asynchronous operations are std::futures: the caller waits on the one it
// started. A transport is borrowed by its operations until they complete.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace comms_adapter {

// A party to a conversation.
struct Address {
  std::string id;                      // platform id (WeCom: UserID, or the corp ID)
  std::optional<std::string> display;  // display name, when known
  bool is_group = false;
};

struct TextBody {
  std::string text;
};
// A platform template message. Never built here; only its kind matters.
struct TemplateBody {
  std::string name;
  std::string language;
  std::vector<std::string> params;
};
// A media message. Never built here; only its kind matters.
struct MediaBody {
  std::optional<std::string> caption;
  std::string mime;
  std::string url;
};
using Body = std::variant<TextBody, TemplateBody, MediaBody>;

struct Outbound {
  Body body;
  Address to;
};

// A message in the form the store records it.
struct Inbound {
  Body body;
  Address from;
  std::string platform_id;
  std::int64_t at = 0;  // seconds since the Unix epoch
  bool from_me = false;
};

struct Sent {
  std::string id;  // the platform's message id; empty when none came back
};

struct Up {};
struct Degraded {
  std::string message;
};
struct Down {
  std::string message;
};
using Health = std::variant<Up, Degraded, Down>;

struct Platform {
  std::string name;  // "wecom" for the WeCom transport
};

// The failure of any transport operation. The kind decides the display prefix.
class Error {
 public:
  enum class Kind { transport, auth, unsupported, rejected, other };

  Error(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
  static Error transport(std::string m) { return {Kind::transport, std::move(m)}; }
  static Error auth(std::string m) { return {Kind::auth, std::move(m)}; }
  static Error unsupported(std::string m) { return {Kind::unsupported, std::move(m)}; }
  static Error rejected(std::string m) { return {Kind::rejected, std::move(m)}; }
  static Error other(std::string m) { return {Kind::other, std::move(m)}; }

  [[nodiscard]] Kind kind() const { return m_kind; }
  [[nodiscard]] const std::string& message() const { return m_message; }
  // "transport: …", "auth: …", "this channel cannot do that: …",
  // "rejected by the platform: …", or the message alone for `other`.
  [[nodiscard]] std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind m_kind;
  std::string m_message;
};

struct Capabilities {
  bool text = false;
  bool media = false;
  bool groups = false;
  bool templates = false;

  // Nothing when `out` may go; else an `unsupported` error naming what is
  // missing. A group recipient is checked before the body.
  [[nodiscard]] std::expected<void, Error> permits(const Outbound& out) const;
};

struct ChannelInfo {
  std::string account;  // WeCom: the corp ID
  Platform platform;
  std::map<std::string, std::string> details;
  Capabilities capabilities;
};

// A messaging transport. `send` checks `permits` before contacting the
// platform; `health` never fails, every problem becomes `Down`; `describe`
// answers at once without contacting the platform.
class Channel {
 public:
  virtual ~Channel() = default;
  [[nodiscard]] virtual std::future<std::expected<Sent, Error>> send(const Outbound& out) = 0;
  [[nodiscard]] virtual std::future<Health> health() = 0;
  [[nodiscard]] virtual ChannelInfo describe() const = 0;
};

}  // namespace comms_adapter
