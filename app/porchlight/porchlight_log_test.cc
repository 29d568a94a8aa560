/*
 * Checks both destinations of log_line: the exact stderr text with the debug line dropped, and a
 * capturing sink that gets a debug line after scrubbing. The sink is process-wide state, so the
 * test that installs one also removes it.
 */
#include "app/porchlight/porchlight_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "app/validation/validation.h"

namespace tby::porchlight {
namespace {

TEST(LogLine, StderrFormatAndDebugFilter) {
  // LOG_LEVEL is read once; this process never sets it to debug.
  if (const char* level = std::getenv("LOG_LEVEL")) {
    GTEST_SKIP() << "LOG_LEVEL is set to " << level;
  }
  ::testing::internal::CaptureStderr();
  log_line(kHttpLogger, LogLevel::kInfo, "127.0.0.1 \"GET / HTTP/1.1\" 200 -");
  log_line(kSpaLogger, LogLevel::kDebug, "hidden");
  log_line(kSpaLogger, LogLevel::kWarning, "w");
  // The %s must come out as typed: the text is written as bytes, not used as a format string.
  log_line(kSpaLogger, LogLevel::kError, "e 100%s");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "INFO tallowby.http: 127.0.0.1 \"GET / HTTP/1.1\" 200 -\n"
            "WARNING tallowby.spa: w\n"
            "ERROR tallowby.spa: e 100%s\n");
}

TEST(LogLine, SinkGetsEveryLineScrubbedOnceInstalled) {
  std::vector<std::tuple<std::string, LogLevel, std::string>> got;
  set_log_sink([&](std::string_view logger, LogLevel level, std::string_view text) {
    got.emplace_back(std::string(logger), level, std::string(text));
  });
  validation::install_log_scrubbing();
  log_line(kSpaLogger, LogLevel::kDebug, "token=abcdefgh12345678 line\nbreak");
  // The sink holds got by reference, so it is removed before got goes out of scope, and ahead of
  // ASSERT_EQ, which can return early.
  set_log_sink({});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<0>(got[0]), kSpaLogger);
  EXPECT_EQ(std::get<1>(got[0]), LogLevel::kDebug);
  const std::string& text = std::get<2>(got[0]);
  EXPECT_EQ(text.find("abcdefgh12345678"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

}  // namespace
}  // namespace tby::porchlight
