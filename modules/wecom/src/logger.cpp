/*
 * Picks the log level from the environment and sends every spdlog record through one sink that
 * writes whole lines to standard error. level_from_env reads the two variables, decide_level
 * chooses between them, and parse_level and to_spdlog turn the name into spdlog's level.
 * install_logger then makes a logger named tolva_wecom with StderrSink the default, so it should
 * run before any record is written.
 */
#include "logger.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "text/text.hpp"

namespace wecom {
namespace {

// The match ignores case, so "Debug" and "DEBUG" both give debug. A value such as "x=info" matches
// no name and gives nullopt.
std::optional<LogLevel> parse_level(std::string_view v) {
  const std::string lower = tolva_core::text::ascii_lower(v);
  if (lower == "off") return LogLevel::off;
  if (lower == "error") return LogLevel::error;
  if (lower == "warn") return LogLevel::warn;
  if (lower == "info") return LogLevel::info;
  if (lower == "debug") return LogLevel::debug;
  if (lower == "trace") return LogLevel::trace;
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(LogLevel l) {
  switch (l) {
    case LogLevel::off: return spdlog::level::off;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::trace: return spdlog::level::trace;
  }
  // Reached only for a value outside the six enumerators, which falls back to warn.
  return spdlog::level::warn;
}

std::string_view level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    // err, critical and any other level all print as ERROR.
    default: return "ERROR";
  }
}

// Formats the line itself and writes it with one call while holding the
// stream, so lines from different threads never interleave.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // For logger "tolva_wecom", a warning "x" becomes "[WARN tolva_wecom] x".
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = "[";
    line += level_name(msg.level);
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += "] ";
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    flockfile(stderr);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    funlockfile(stderr);
  }
  // Nothing is left to flush, because each line is flushed as it is written.
  void flush_() override {}
};

}  // namespace

LogLevel decide_level(std::optional<std::string_view> own, std::optional<std::string_view> facade) {
  std::optional<std::string_view> chosen;
  // Only invalid UTF-8 in own falls through to facade. With own "verbose" and facade "debug", own
  // is chosen, fails to parse, and the result is warn.
  if (own && tolva_core::text::is_valid_utf8(*own)) {
    chosen = own;
  } else {
    chosen = facade;
  }
  if (!chosen) return LogLevel::warn;
  return parse_level(*chosen).value_or(LogLevel::warn);
}

LogLevel level_from_env() {
  auto get = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
  };
  return decide_level(get("TOLVA_WECOM_LOG"), get("SPDLOG_LEVEL"));
}

void install_logger(LogLevel level) {
  auto logger = std::make_shared<spdlog::logger>("tolva_wecom", std::make_shared<StderrSink>());
  spdlog::set_default_logger(logger);
  // The level is set globally after the new default logger is installed, so it applies to that
  // logger.
  spdlog::set_level(to_spdlog(level));
}

}  // namespace wecom
