// tolva-wecom: the WeCom door of the agent fleet. Start-up is fixed: log
// level, logger, secrets env file, then one verb.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/secrets.hpp"
#include "logger.hpp"
#include "text/text.hpp"
#include "verbs.hpp"

int main(int argc, char** argv) {
  wecom::install_logger(wecom::level_from_env());
  tolva_core::config::secrets::apply_to_process_env();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  for (const auto& a : args) {
    if (!tolva_core::text::is_valid_utf8(a)) {
      fmt::print(stderr, "tolva-wecom: argument {} is not valid UTF-8\n",
                 tolva_core::text::debug_quote(a));
      return 1;
    }
  }

  const auto result = wecom::run(args);
  std::fflush(stdout);
  if (!result) {
    fmt::print(stderr, "tolva-wecom: {}\n", result.error());
    return 1;
  }
  return *result;
}
