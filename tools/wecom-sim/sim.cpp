/*
 * Builds the requests a callback receiver expects and sends them. text_xml, image_xml and
 * event_xml produce plaintext message XML. message_callback seals that XML with cw::seal and wraps
 * it in an Encrypt envelope, while handshake seals an echo string into a GET query. Both sign the
 * timestamp, nonce and ciphertext with crypto.signature and put signature, timestamp and nonce in
 * the query. parse_url splits a URL into the origin that send connects to and the path every
 * target starts with. send returns the status and body, or status 0 with the error text.
 */
#include "sim.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include "wecom/seal.hpp"

namespace wecom_sim {

namespace cw = comms_adapter::wecom;

// Splits every "]]>" so the section never closes early. Example: "a]]>b" becomes
// <![CDATA[a]]]]><![CDATA[>b]]>.
std::string cdata(std::string_view text) {
  std::string out = "<![CDATA[";
  for (std::size_t i = 0;;) {
    const std::size_t end = text.find("]]>", i);
    if (end == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, end + 2 - i));
    out += "]]><![CDATA[";
    i = end + 2;
  }
  return out + "]]>";
}

// Keeps only unreserved ASCII and writes every other byte as upper-case %XX, including each UTF-8
// byte. Example: "a b+" → "a%20b%2B".
std::string url_encode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string text_xml(std::string_view corp_id, std::string_view from, std::string_view content,
                     std::string_view msg_id, std::optional<std::int64_t> create_time) {
  std::string xml = "<xml><ToUserName>" + cdata(corp_id) + "</ToUserName><FromUserName>" +
                    cdata(from) + "</FromUserName>";
  // The element is omitted entirely when create_time is empty.
  if (create_time) xml += fmt::format("<CreateTime>{}</CreateTime>", *create_time);
  xml += "<MsgType><![CDATA[text]]></MsgType><Content>" + cdata(content) + "</Content><MsgId>" +
         std::string(msg_id) + "</MsgId><AgentID>1000002</AgentID></xml>";
  return xml;
}

std::string image_xml(std::string_view corp_id, std::string_view from, std::string_view msg_id,
                      std::int64_t create_time) {
  return fmt::format(
      "<xml><ToUserName>{}</ToUserName><FromUserName>{}</FromUserName><CreateTime>{}</CreateTime>"
      "<MsgType><![CDATA[image]]></MsgType><PicUrl><![CDATA[http://example.invalid/p.jpg]]>"
      "</PicUrl><MediaId><![CDATA[media]]></MediaId><MsgId>{}</MsgId><AgentID>1000002</AgentID>"
      "</xml>",
      cdata(corp_id), cdata(from), create_time, msg_id);
}

std::string event_xml(std::string_view corp_id, std::string_view from, std::int64_t create_time) {
  return fmt::format(
      "<xml><ToUserName>{}</ToUserName><FromUserName>{}</FromUserName><CreateTime>{}</CreateTime>"
      "<MsgType><![CDATA[event]]></MsgType><Event><![CDATA[enter_agent]]></Event>"
      "<EventKey><![CDATA[]]></EventKey><AgentID>1000002</AgentID></xml>",
      cdata(corp_id), cdata(from), create_time);
}

std::expected<Callback, std::string> message_callback(const CallbackCrypto& crypto,
                                                      std::string_view path, std::string_view inner,
                                                      std::string_view receive_id,
                                                      std::string_view timestamp,
                                                      std::string_view nonce) {
  // Draws fresh random bytes for each callback; a failure becomes the error text.
  auto random = cw::random16();
  if (!random) return std::unexpected(random.error().display());
  const std::string encrypt = cw::seal(crypto.aes_key(), *random, inner, receive_id);
  const std::string signature = crypto.signature(timestamp, nonce, encrypt);
  Callback cb;
  // The signature goes into the query unencoded, while timestamp and nonce are percent-encoded.
  cb.target = fmt::format("{}?msg_signature={}&timestamp={}&nonce={}", path, signature,
                          url_encode(timestamp), url_encode(nonce));
  cb.body = "<xml><ToUserName>" + cdata(crypto.corp_id()) + "</ToUserName><Encrypt>" +
            cdata(encrypt) + "</Encrypt><AgentID><![CDATA[1000002]]></AgentID></xml>";
  return cb;
}

std::expected<Callback, std::string> handshake(const CallbackCrypto& crypto, std::string_view path,
                                               std::string_view echo, std::string_view timestamp,
                                               std::string_view nonce) {
  auto random = cw::random16();
  if (!random) return std::unexpected(random.error().display());
  // The corp id is the receive id here. The signature is computed over echostr before it is
  // percent-encoded for the query.
  const std::string echostr = cw::seal(crypto.aes_key(), *random, echo, crypto.corp_id());
  Callback cb;
  cb.target = fmt::format("{}?msg_signature={}&timestamp={}&nonce={}&echostr={}", path,
                          crypto.signature(timestamp, nonce, echostr), url_encode(timestamp),
                          url_encode(nonce), url_encode(echostr));
  return cb;
}

std::string nonce() {
  auto r = cw::random16();
  std::uint64_t v = 0;
  if (r) {
    // Reads the first 8 of the random bytes big-endian. If random16 fails, v stays 0 and the nonce
    // is "1000000000".
    for (int i = 0; i < 8; ++i) v = (v << 8) | (*r)[static_cast<std::size_t>(i)];
  }
  // v % 9000000000 lies in 0..8999999999, so the result always has ten digits, from 1000000000 to
  // 9999999999.
  return std::to_string(1000000000 + v % 9000000000ULL);
}

std::expected<Url, std::string> parse_url(std::string_view url) {
  // Only the presence of "://" is checked, not the scheme itself.
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return std::unexpected(fmt::format("{} is not a URL (http://host:port/path)", url));
  }
  const std::size_t slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return Url{std::string(url), "/"};
  return Url{std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

Reply send(const std::string& origin, std::string_view method, const Callback& cb) {
  httplib::Client client(origin);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  client.set_url_encode(false);  // targets are sent exactly as built
  client.set_tcp_nodelay(true);
  // Any method other than POST, HEAD or PUT is sent as GET.
  httplib::Result r = method == "POST" ? client.Post(cb.target.c_str(), cb.body, "application/xml")
                      : method == "HEAD" ? client.Head(cb.target.c_str())
                      : method == "PUT"  ? client.Put(cb.target.c_str(), cb.body, "application/xml")
                                         : client.Get(cb.target.c_str());
  // Status 0 marks "no answer", and report relies on it.
  if (!r) return Reply{0, {}, httplib::to_string(r.error())};
  return Reply{r->status, r->body, {}};
}

}  // namespace wecom_sim
