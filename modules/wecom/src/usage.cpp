#include "usage.hpp"

namespace wecom {

const std::string_view k_usage = "tolva wecom — the fleet's WeCom (企业微信) door";
const std::string_view k_description =
    "wecom — send and receive as the corp's self-built app; allowlisted members can command the "
    "fleet";

}  // namespace wecom
