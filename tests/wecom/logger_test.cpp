/*
 * Tests log-level choice and logger output. decide_level takes the program's own variable and a
 * fallback variable. If the own value is set and is text, it decides alone: it is matched
 * case-insensitively against off, error, warn, info, debug and trace, and anything else means
 * warn. The fallback is read by the same rule only when the own value is unset or not text.
 * install_logger writes "[LEVEL tolva_wecom] message" lines to stderr, which CaptureStderr
 * redirects into a temporary file.
 */
#include "logger.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "e2e.hpp"
#include "env_guard.hpp"

using wecom::decide_level;
using wecom::LogLevel;

TEST(LogLevel, DecidedFromOwnVariableThenFacade) {
  using O = std::optional<std::string_view>;
  struct Case {
    O own, facade;
    LogLevel want;
  } const cases[] = {
      {std::nullopt, std::nullopt, LogLevel::warn},
      {"Debug", std::nullopt, LogLevel::debug},
      {"OFF", "trace", LogLevel::off},
      {"error", std::nullopt, LogLevel::error},
      {"info", std::nullopt, LogLevel::info},
      {"TRACE", std::nullopt, LogLevel::trace},
      {"warn", "trace", LogLevel::warn},
      {"verbose", "trace", LogLevel::warn},  // set but unusable: no fall-back
      {"", "trace", LogLevel::warn},
      {" debug", std::nullopt, LogLevel::warn},  // no surrounding whitespace
      {"debug\n", std::nullopt, LogLevel::warn},
      {"warning", std::nullopt, LogLevel::warn},
      {"critical", std::nullopt, LogLevel::warn},
      {"tolva_wecom=debug", std::nullopt, LogLevel::warn},
      {std::nullopt, "info", LogLevel::info},
      {std::nullopt, "Trace", LogLevel::trace},
      {std::nullopt, "tolva_wecom=debug", LogLevel::warn},  // per-target form
      {std::nullopt, "debug,tolva_wecom=info", LogLevel::warn},
      {std::nullopt, "", LogLevel::warn},
      {"\xff", "info", LogLevel::info},  // not text: read the facade's variable
      {"\xff", std::nullopt, LogLevel::warn},
      {std::nullopt, "\xff", LogLevel::warn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_level(c.own, c.facade), c.want)
        << c.own.value_or("<unset>") << " / " << c.facade.value_or("<unset>");
  }
}

// TOLVA_WECOM_LOG is read first, then SPDLOG_LEVEL, and warn is used when neither is set.
TEST(LogLevel, ReadFromTheEnvironment) {
  e2e::EnvGuard env;
  env.set("TOLVA_WECOM_LOG", "Debug").set("SPDLOG_LEVEL", "error");
  EXPECT_EQ(wecom::level_from_env(), LogLevel::debug);
  env.unset("TOLVA_WECOM_LOG");
  EXPECT_EQ(wecom::level_from_env(), LogLevel::error);
  env.unset("SPDLOG_LEVEL");
  EXPECT_EQ(wecom::level_from_env(), LogLevel::warn);
}

namespace {

// Sends everything written to fd 2 into a file while alive; text() reads it.
class CaptureStderr {
 public:
  // m_dir is declared before m_file, so it exists when m_file is built from it. stderr is flushed
  // first so earlier output still reaches the old descriptor. After dup2, fd 2 keeps the file open
  // even once the FILE is closed.
  CaptureStderr() : m_file(m_dir.path() / "stderr") {
    std::fflush(stderr);
    m_saved = dup(2);
    FILE* f = std::fopen(m_file.c_str(), "w");
    dup2(fileno(f), 2);
    std::fclose(f);
  }
  ~CaptureStderr() { restore(); }
  // Restores fd 2 before reading, so every line written so far has been flushed into the file.
  std::string text() {
    restore();
    return e2e::read_file(m_file);
  }

 private:
  // m_saved of -1 marks the stream as already restored, which makes later calls and the destructor
  // do nothing.
  void restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
    m_saved = -1;
  }
  e2e::TempDir m_dir;
  std::filesystem::path m_file;
  int m_saved = -1;
};

}  // namespace

TEST(Logger, WritesLevelTargetAndMessage) {
  CaptureStderr capture;
  // At info, the debug and trace calls below are dropped, and level names print in upper case.
  wecom::install_logger(LogLevel::info);
  spdlog::error("disk {}", "full");
  spdlog::warn("allowlist unreadable: {}", 42);
  spdlog::info("listening");
  spdlog::debug("dropped");
  spdlog::trace("dropped too");
  EXPECT_EQ(capture.text(),
            "[ERROR tolva_wecom] disk full\n"
            "[WARN tolva_wecom] allowlist unreadable: 42\n"
            "[INFO tolva_wecom] listening\n");
}

TEST(Logger, OffAndTraceBounds) {
  {
    CaptureStderr capture;
    // Off suppresses even error messages, while trace lets both debug and trace through.
    wecom::install_logger(LogLevel::off);
    spdlog::error("nothing");
    EXPECT_EQ(capture.text(), "");
  }
  CaptureStderr capture;
  wecom::install_logger(LogLevel::trace);
  spdlog::debug("d");
  spdlog::trace("t");
  EXPECT_EQ(capture.text(), "[DEBUG tolva_wecom] d\n[TRACE tolva_wecom] t\n");
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  CaptureStderr capture;
  wecom::install_logger(LogLevel::warn);
  // 4 threads write 200 lines each, with a 300-character payload. A line split by another thread
  // would fail the prefix, suffix or length check. The count of 800 proves no line was lost.
  constexpr int k_threads = 4, k_lines = 200;
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_lines; ++i) spdlog::warn("t{} #{} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(capture.text());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(line.starts_with("[WARN tolva_wecom] t") && line.ends_with(" " + payload) &&
                line.size() < 340)
        << line;
  }
  EXPECT_EQ(count, k_threads * k_lines);
}
