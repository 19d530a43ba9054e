/*
 * Renders an Error as text prefixed by its kind, and checks an Outbound against a transport's
 * Capabilities before anything is sent.
 */
#include "channel.hpp"

namespace comms_adapter {

std::string Error::display() const {
  switch (m_kind) {
    case Kind::transport: return "transport: " + m_message;
    case Kind::auth: return "auth: " + m_message;
    case Kind::unsupported: return "this channel cannot do that: " + m_message;
    case Kind::rejected: return "rejected by the platform: " + m_message;
    // `other` falls out of the switch to share the final return, so it gets no prefix.
    case Kind::other: break;
  }
  return m_message;
}

// The first missing capability wins: a media message to a group, on a channel with neither,
// reports only the groups error.
std::expected<void, Error> Capabilities::permits(const Outbound& out) const {
  if (out.to.is_group && !groups) {
    return std::unexpected(Error::unsupported("this channel cannot address groups"));
  }
  if (std::holds_alternative<TextBody>(out.body) && !text) {
    return std::unexpected(Error::unsupported("this channel cannot send text"));
  }
  if (std::holds_alternative<TemplateBody>(out.body) && !templates) {
    return std::unexpected(Error::unsupported("this channel has no template support"));
  }
  if (std::holds_alternative<MediaBody>(out.body) && !media) {
    return std::unexpected(Error::unsupported("this channel cannot send media"));
  }
  return {};
}

}  // namespace comms_adapter
