// Who may reach the fleet, and with what authority: the sender tiers, the
// allowlist that maps a platform UserID to its tier, and the banner that
// wraps every message from a sender below the operator.
//
// Pure values: parsing takes text and rendering returns text. Reading and
// writing the allowlist file is the program's business, not this library's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolva_core::config::senders {

// One of four tiers, highest first. Owner and trusted senders are
// pane-eligible (their text may be injected into an agent's pane); contact
// and external senders never are.
class Role {
 public:
  enum Value : std::uint8_t { owner, trusted, contact, external };

  constexpr Role(Value v) : m_value(v) {}  // NOLINT: implicit, so Role::owner is a Role
  constexpr operator Value() const { return m_value; }

  // "owner", "trusted", "contact", "external": what the file stores and
  // every output prints.
  [[nodiscard]] std::string_view as_str() const;
  // One line on what the tier may do, for menus and listings.
  [[nodiscard]] std::string_view describe() const;
  // Trimmed of Unicode whitespace, ASCII case ignored; "guest" and
  // "unknown" are aliases of external. Absent for anything else.
  [[nodiscard]] static std::optional<Role> parse(std::string_view text);

  // Owner or trusted.
  [[nodiscard]] bool may_inject() const { return m_value == owner || m_value == trusted; }
  // Owner only.
  [[nodiscard]] bool may_command_fleet() const { return m_value == owner; }

  // The four roles in tier order.
  static const std::array<Role, 4> ALL;

 private:
  Value m_value;
};

inline constexpr std::array<Role, 4> Role::ALL = {Role::owner, Role::trusted, Role::contact,
                                                  Role::external};

// One allowlist entry. A name read from a file is never empty and carries
// no surrounding whitespace; a name inserted in code is kept as given.
struct Entry {
  Role role = Role::external;
  std::optional<std::string> name;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// UserID -> Entry, in byte-wise ascending order of UserID. UserIDs are kept
// exactly as given (case-sensitive). Empty means nobody is admitted.
class Allowlist {
 public:
  using Map = std::map<std::string, Entry, std::less<>>;

  // Reads either shape: {"senders": {"<userid>": {"role": …, "name": …}}}
  // or the older ["<userid>", …] (every one an owner). Keys and names are
  // trimmed; a blank key is skipped; the later of two equal keys wins.
  // Errors: "not valid JSON: …", "expected a `senders` object",
  // "sender … has no role", "sender … has unknown role \"…\"",
  // "expected an array or an object". No partial result on error.
  [[nodiscard]] static std::expected<Allowlist, std::string> parse(std::string_view text);

  // Pretty JSON (two-space indent), {"version": 2, "senders": {…}}, entries
  // in UserID order, `name` only when present; non-ASCII written as UTF-8.
  // No trailing newline.
  [[nodiscard]] std::string to_json() const;

  // The entry for exactly this UserID.
  [[nodiscard]] std::optional<Entry> get(std::string_view userid) const;
  // Adds the entry or replaces the whole existing one (an absent `name`
  // drops a former name).
  void insert(std::string userid, Role role, std::optional<std::string> name);
  // True when there was an entry to remove.
  bool remove(std::string_view userid);
  // The role of the sender named by `address`: a bare UserID or a
  // "platform:userid" address (the part after the last colon counts).
  // Absent when that part is empty or unlisted.
  [[nodiscard]] std::optional<Role> role_of(std::string_view address) const;

  [[nodiscard]] std::size_t size() const { return m_entries.size(); }
  [[nodiscard]] bool empty() const { return m_entries.empty(); }
  [[nodiscard]] Map::const_iterator begin() const { return m_entries.begin(); }
  [[nodiscard]] Map::const_iterator end() const { return m_entries.end(); }

  friend bool operator==(const Allowlist&, const Allowlist&) = default;

 private:
  Map m_entries;
};

// Replaces every control character (U+0000–U+001F, U+007F–U+009F) with a
// space; everything else, format characters included, is left alone. The
// result has as many characters as the input. Bytes that are not valid
// UTF-8 are copied as they stand.
[[nodiscard]] std::string safe_display(std::string_view text);

// The tier banner for a message from `userid` on `platform`: empty for the
// owner, else a fixed multi-line text (no final newline) whose second line
// names the sender — the cleaned display name (control characters and
// whitespace runs collapsed to single spaces, cut to 64 characters plus
// "…") with "(platform:userid)", or just "platform:userid" when no name
// survives cleaning. Platform and UserID are shown as given.
[[nodiscard]] std::string banner(Role role, std::string_view platform, std::string_view userid,
                                 std::optional<std::string_view> display_name);

}  // namespace tolva_core::config::senders
