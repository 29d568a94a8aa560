// Helpers shared by the module's sources. Thread-safe: pure functions.
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tby::tidewash::internal {

// The codes a failing or unreachable service is reported with.
inline constexpr const char* kTableDown = "sim_unavailable";
inline constexpr const char* kBucketDown = "blob_unavailable";

// REQUIRES: called inside a catch block. Rethrows the failure being handled
// as StoreUnavailable `code` (with the failure as cause) when it means the
// service is unreachable or failing, and unchanged otherwise.
[[noreturn]] void rethrow_mapped(const char* code);

// The service error code of the failure being handled; empty when none.
// REQUIRES: called inside a catch block.
std::string current_code();

bool is_one_of(std::string_view code, std::initializer_list<std::string_view> codes);

}  // namespace tby::tidewash::internal
