// tolva-wecom: the WeCom door of the agent fleet. Start-up is fixed, and
// nothing else happens before the verb: decide the log level, install the
// logger, fold the secrets env file into the environment (after the level,
// so the file cannot change it), collect the arguments, dispatch.
#include <fmt/format.h>

#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "config/secrets.hpp"
#include "logger.hpp"
#include "text/text.hpp"
#include "verbs.hpp"

namespace {

// The arguments after the program name. They are text: one that is not
// valid UTF-8 ends the run as an ordinary error.
std::expected<std::vector<std::string>, std::string> collect_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg(argv[i]);
    if (!tolva_core::text::is_valid_utf8(arg)) {
      return std::unexpected(
          fmt::format("argument {} is not valid UTF-8 text", tolva_core::text::debug_quote(arg)));
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  wecom::install_logger(wecom::level_from_env());
  tolva_core::config::secrets::apply_to_process_env();

  const auto args = collect_args(argc, argv);
  const wecom::VerbResult result =
      args ? wecom::run(*args) : wecom::VerbResult(std::unexpected(args.error()));
  std::fflush(stdout);
  if (!result) {
    fmt::print(stderr, "tolva-wecom: {}\n", result.error());
    return 1;
  }
  return *result;
}
