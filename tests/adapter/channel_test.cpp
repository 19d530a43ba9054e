/*
 * Table-driven tests for two parts of the channel layer. Capabilities::permits checks an Outbound
 * against what a channel can carry. It returns success, or an unsupported Error that names the
 * first refusal. Error::display renders each error kind with its prefix. The cases pin the order
 * of the checks: group addressing is refused before template, media or text support is looked at.
 */
#include "channel.hpp"

#include <gtest/gtest.h>

using namespace comms_adapter;

namespace {

// Sends to a fixed user with no second address field, so only the body kind and the group flag
// differ between cases.
Outbound to(Body body, bool group) {
  return Outbound{std::move(body), Address{"zhangsan", {}, group}};
}

const Body k_text = TextBody{"hi"};
const Body k_template = TemplateBody{"t", "zh_CN", {"a"}};
const Body k_media = MediaBody{std::nullopt, "image/png", "https://example.invalid/x.png"};

}  // namespace

TEST(Capabilities, Permits) {
  const Capabilities wecom{.text = true, .media = false, .groups = false, .templates = false};
  const Capabilities all{.text = true, .media = true, .groups = true, .templates = true};
  // Value-initialised Capabilities permit nothing, so even plain text is refused.
  const Capabilities none{};
  struct Case {
    Capabilities caps;
    Outbound out;
    std::optional<std::string> refusal;  // nullopt: may go
  } const cases[] = {
      {wecom, to(k_text, false), std::nullopt},
      {wecom, to(k_text, true), "this channel cannot address groups"},
      {wecom, to(k_template, true), "this channel cannot address groups"},  // group first
      {wecom, to(k_template, false), "this channel has no template support"},
      {wecom, to(k_media, false), "this channel cannot send media"},
      {none, to(k_text, false), "this channel cannot send text"},
      {none, to(k_media, true), "this channel cannot address groups"},
      {all, to(k_text, true), std::nullopt},
      {all, to(k_template, false), std::nullopt},
      {all, to(k_media, true), std::nullopt},
  };
  // The none/media/group case fails on groups rather than media, which shows the group check runs
  // before the body check.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto got = c.caps.permits(c.out);
    if (!c.refusal) {
      // gtest evaluates the streamed message only when the check fails, so error() is read only
      // when got really holds an error.
      EXPECT_TRUE(got) << "case " << i << ": " << got.error().display();
      continue;
    }
    // ASSERT ends the test here, so error() is never read from a success value on the next line.
    ASSERT_FALSE(got) << "case " << i;
    EXPECT_EQ(got.error(), Error::unsupported(*c.refusal)) << "case " << i;
  }
}

TEST(Error, Display) {
  struct Case {
    Error error;
    std::string want;
  } const cases[] = {
      {Error::transport("timed out"), "transport: timed out"},
      {Error::auth("40001 invalid credential"), "auth: 40001 invalid credential"},
      {Error::unsupported("this channel cannot address groups"),
       "this channel cannot do that: this channel cannot address groups"},
      {Error::rejected("81013 user not in scope"),
       "rejected by the platform: 81013 user not in scope"},
      {Error::other("unexpected answer"), "unexpected answer"},
      {Error::other(""), ""},
      {Error::transport(""), "transport: "},
  };
  // Error::other adds no prefix, and an empty message keeps its kind's prefix with nothing after
  // it.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.want);
}
