// WeCom's answers and the disclosure ledger, from arbitrary bytes: the
// readers never crash, a ledger that parses renders back to itself, and a
// scrubbed description never holds the request URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "disclose.hpp"
#include "wecom/app.hpp"

namespace app = comms_adapter::wecom;
namespace disclose = comms_adapter::disclose;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!doc.is_discarded()) {
    (void)app::parse_token_answer(doc);
    const auto sent = app::parse_send_answer(doc);
    if (!sent && sent.error().message().empty()) std::abort();
  }

  if (const auto ledger = disclose::parse_ledger(text)) {
    const auto again = disclose::parse_ledger(disclose::render_ledger(*ledger));
    if (!again || *again != *ledger) std::abort();
  }

  if (const auto base = app::api_base(text)) {
    if (base->ends_with('/') || base->find('?') != std::string::npos) std::abort();
  }

  const std::string_view url = "https://h/cgi-bin/gettoken?corpid=c&corpsecret=s3cr3t";
  if (app::scrub(text, url).find(url) != std::string::npos) std::abort();
  return 0;
}
