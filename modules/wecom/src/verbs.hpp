// The verbs. Each takes the arguments after the verb word and returns an
// exit status or an error message, which the entry point prints as
// "tolva-wecom: {}" before exiting 1.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "args.hpp"

namespace wecom {

using VerbResult = std::expected<std::uint8_t, std::string>;

VerbResult status_verb(Args args);
VerbResult send_verb(Args args);
VerbResult listen_verb(Args args);

// The callback endpoint itself. It lives in the listen module
// (tolva-wecom-listen.so beside the executable), which `listen_verb` loads,
// so that the HTTP server and its TLS and compression libraries are loaded
// only by the process that serves; every other verb starts without them.
VerbResult serve_callbacks(Args args);
VerbResult recent_verb(Args args);
VerbResult inbox_verb(Args args);
VerbResult allow_verb(Args args);

// Dispatches on args[0]: help forms, --describe, the six verbs, or the
// unknown-action error.
VerbResult run(Args args);

}  // namespace wecom
