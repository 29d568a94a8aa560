/*
 * Scrubs the text first, then, under one mutex, either hands the line to an installed sink or
 * writes it to stderr. The mutex and the sink are function-local statics, built on first use, so a
 * line logged during another file's static initialization still finds them.
 */
#include "app/porchlight/porchlight_log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "app/validation/validation.h"
#include "platform/text/text.h"

namespace tby::porchlight {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

bool debug_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("LOG_LEVEL");
    if (v == nullptr) return false;
    std::string level = platform::text::lower(platform::text::strip(v));
    return level == "debug";
  }();
  return enabled;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarning: return "WARNING";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

void log_line(std::string_view logger, LogLevel level, std::string_view text) {
  std::string line = validation::filter_log_line(text);
  // Held while the sink runs, so a sink must not call log_line or set_log_sink itself: the mutex
  // is not recursive.
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(logger, level, line);
    return;
  }
  if (level == LogLevel::kDebug && !debug_enabled()) return;
  std::string out;
  // The fixed text takes at most 11 bytes: WARNING (7), a space, a colon with its space, and the
  // newline.
  out.reserve(line.size() + logger.size() + 12);
  out.append(level_name(level)).append(" ").append(logger).append(": ").append(line).append("\n");
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void set_log_sink(LogSink sink_fn) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(sink_fn);
}

}  // namespace tby::porchlight
