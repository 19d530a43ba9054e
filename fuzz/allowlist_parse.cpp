// Fuzzes the allowlist reader with arbitrary file contents. Whatever parses
// must survive a round trip through the written form unchanged, and the
// banner built from any display name keeps its fixed number of lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/senders.hpp"
#include "text/text.hpp"

namespace senders = tolva_core::config::senders;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto parsed = senders::Allowlist::parse(input)) {
    const auto again = senders::Allowlist::parse(parsed->to_json());
    if (!again || !(*again == *parsed)) __builtin_trap();
  }

  const auto banner = senders::banner(senders::Role::trusted, "wecom", "alice", input);
  if (std::count(banner.begin(), banner.end(), '\n') != 10) __builtin_trap();
  if (tolva_core::text::is_valid_utf8(input)) {
    const auto safe = senders::safe_display(input);
    if (tolva_core::text::char_count(safe) != tolva_core::text::char_count(input)) __builtin_trap();
  }
  return 0;
}
