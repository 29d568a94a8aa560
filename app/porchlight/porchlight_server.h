// The front end server's settings, pre-built replies and test seam; the
// server itself is declared in porchlight.h.
#pragma once

#include <functional>
#include <string_view>
#include <thread>

#include "app/porchlight/porchlight.h"

namespace tby::porchlight {

// The worker count W: MAX_WORKER_THREADS trimmed of white space when it is
// non-empty ASCII decimal digits, raised to at least 1 (and held at most
// 1048576); 32 when it is unset, empty or anything else. Read at each call.
int max_workers();

// The 91-byte body and the 446-byte reply of a saturated server, and the
// reply to a late request head; built once, valid for the life of the
// process.
std::string_view busy_body() noexcept;
std::string_view raw_503() noexcept;
std::string_view raw_408() noexcept;

// The slowest a request body may arrive, after the head's time.
inline constexpr double kMinBodyBytesPerSecond = 8192;

// Seconds a request head may take from the accept: REQUEST_HEAD_TIMEOUT
// trimmed when it is non-empty ASCII digits above 0 (held at most 86400);
// 10 otherwise. Read at each call.
int request_head_timeout();

namespace detail {
// Starts one pool thread running `body`. Replaceable so that tests can make
// a start fail as the system does when it is out of threads; an empty
// function restores std::thread. Not thread-safe: set it while no server
// starts workers.
using ThreadStart = std::function<std::thread(std::function<void()> body)>;
void set_thread_start(ThreadStart start);
}  // namespace detail

}  // namespace tby::porchlight
