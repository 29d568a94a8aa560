// The front end's loggers ("tallowby.http" for the access log, "tallowby.spa"
// for the module's own notices). Lines pass through the log scrubber and go
// to stderr as "<LEVEL> <logger>: <text>"; debug lines only when the
// environment's LOG_LEVEL is "debug" (trimmed, any letter case), read once.
//
// Thread-safe: one line is written whole; the sink is swapped under a lock.
#pragma once

#include <functional>
#include <string_view>

namespace tby::porchlight {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

inline constexpr std::string_view kHttpLogger = "tallowby.http";
inline constexpr std::string_view kSpaLogger = "tallowby.spa";

// Writes one line (the text scrubbed by validation::filter_log_line).
void log_line(std::string_view logger, LogLevel level, std::string_view text);

// Receives every line instead of stderr, debug lines included (tests); an
// empty function restores stderr.
using LogSink = std::function<void(std::string_view logger, LogLevel level, std::string_view text)>;
void set_log_sink(LogSink sink);

}  // namespace tby::porchlight
