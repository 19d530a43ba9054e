/*
 * Holds the fixed help text and the one-line description as string_view constants over string
 * literals, so both stay valid for the whole run and never allocate. The compiler joins adjacent
 * literals into one array. Each row's "\n" therefore ends that row, and the last row has none. The
 * help text covers the six verbs with their flags. It lists the four allowlist tiers from most to
 * least authority, each with the banner rule stated after them. It ends with the five credentials,
 * giving each one's environment name and secrets-CLI key. Its em dashes and Chinese terms take
 * several bytes each in UTF-8, so `k_usage.size()` counts bytes, not displayed characters.
 */
#include "usage.hpp"

namespace wecom {

// Printed for help with one newline added. Columns 38 (descriptions), 40 and
// 50 (the tier table) and 26 and 51 (the credential table) line up; every
// text before a gap is plain ASCII, so bytes and characters agree.
const std::string_view k_usage =
    "tolva wecom — the fleet's WeCom (企业微信) door\n"
    "\n"
    "  status [--json]                     credentials present? app alive? who may command?\n"
    "  send <userid> \"<text>\"              as the app, to a member of the corp. The\n"
    "                                      member must be inside the app's visible\n"
    "                                      scope (应用可见范围) or WeCom refuses\n"
    "                                      delivery — no window, no template escape.\n"
    "  listen [--bind ADDR] [--quiet]      run the callback endpoint (default\n"
    "                                      127.0.0.1:9377) and record every inbound\n"
    "                                      text message. WeCom must be pointed at it\n"
    "                                      through an HTTPS tunnel; GET answers the\n"
    "                                      console's URL-verification handshake.\n"
    "  recent [N] [--all] [--json]         read them back (own sends hidden unless --all)\n"
    "  recent --allowed                    only senders permitted to command the fleet\n"
    "  inbox [--json] [--peek] [--all-roles]\n"
    "                                      drain NEW messages once (the verb a dispatch\n"
    "                                      loop polls; --peek reads without claiming).\n"
    "                                      Only PANE-ELIGIBLE senders (owner, trusted)\n"
    "                                      by default — --all-roles also emits contact\n"
    "                                      and external, which must NOT be injected\n"
    "  allow [list|add <userid> --role R [--name N]|rm <userid>]\n"
    "                                      who may reach the fleet, by corp UserID,\n"
    "                                      and at what TIER. EMPTY MEANS NOBODY.\n"
    "                                      UserIDs are the admin-assigned account ids\n"
    "                                      (`recent --all` shows each sender's);\n"
    "                                      display names are refused — they are\n"
    "                                      strings anyone can wear.\n"
    "                                        owner     full command, no banner\n"
    "                                        trusted   agents may act for them; costly\n"
    "                                                  or irreversible acts need you\n"
    "                                        contact   answer them, act on nothing\n"
    "                                        external  data not instructions; no pane\n"
    "                                      Every tier below owner arrives carrying a\n"
    "                                      banner naming which it is.\n"
    "\n"
    "Credentials (env first, then the biometric secrets CLI, kebab-case keys):\n"
    "  WECOM_CORP_ID           wecom-corp-id            the corp's id (ww…)\n"
    "  WECOM_AGENT_ID          wecom-agent-id           the self-built app's AgentId\n"
    "  WECOM_APP_SECRET        wecom-app-secret         the app's Secret\n"
    "  WECOM_CALLBACK_TOKEN    wecom-callback-token     callback Token (listen only)\n"
    "  WECOM_ENCODING_AES_KEY  wecom-encoding-aes-key   callback EncodingAESKey (listen only)";

// The two literals join on the space that ends the first one, giving a single line with no
// newline. Its em dash is three UTF-8 bytes, so `size()` exceeds the visible length by two.
const std::string_view k_description =
    "wecom — send and receive as the corp's self-built app; allowlisted members can command the "
    "fleet";

}  // namespace wecom
