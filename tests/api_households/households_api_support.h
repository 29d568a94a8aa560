// The family routes of a real tallowby on the seeded demo corp (the shared
// seeded-corp fixture), with what these tests read besides the replies: the
// corp's footprint in the six family tables, the domain events tallowby put
// on the bus, and the demo corp's credentials. Thread-compatible.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/households/households_test_support.h"
#include "tests/support/nimbrel_fixture.h"
#include "tests/support/seeded_api.h"

namespace tby::households::api_testing {

using testing::ApiReply;
using testing::kSeedCorp;
using testing_support::Footprint;

// The demo corp's built-in credentials (the seed's defaults), GUARD-0001 to
// 0003 and PASS-0001 to 0002.
inline constexpr std::array<const char*, 3> kSeededKeys = {"key-738264915527384619285736",
                                                          "key-496173825864917253648291",
                                                          "key-815392746618293574826153"};
inline constexpr std::array<const char*, 3> kSeededPins = {"8093", "7618", "2958"};
inline constexpr std::array<const char*, 2> kSeededCodes = {"4718", "3084"};

class FamilyApiTest : public testing::SeededApiTest {
 protected:
  ApiReply del(std::string_view target, std::string_view role = "owner",
               std::string_view corp = kSeedCorp) {
    return api.send("DELETE", target, role, corp);
  }
  // "<status>" for a success, "<status> <code>" for an error reply.
  static std::string status_of(const ApiReply& reply) {
    if (reply.status < 400) return std::to_string(reply.status);
    return fmt::format("{} {}", reply.status, testing::error_code(reply));
  }
  // The `field` of every item of a list reply.
  static std::vector<std::string> ids_of(const ApiReply& reply, const std::string& field) {
    std::vector<std::string> ids;
    for (const Value& item : reply.json()) ids.push_back(item[field]);
    return ids;
  }
  Footprint footprint(std::string_view corp = kSeedCorp) {
    return testing_support::footprint_of(store, corp);
  }
  // The domain events tallowby put on the bus for the corp, oldest first,
  // each as the message it sent (corp_id, event_type, entity_id, payload).
  std::vector<Value> events_of(std::string_view corp = kSeedCorp) {
    std::vector<Value> out;
    for (const Value& event : tby::testing::Nimbrel::shared().view("events", "events")) {
      Value message = Value::parse(event["Detail"].get<std::string>());
      if (message.value("corp_id", "") == corp) out.push_back(std::move(message));
    }
    return out;
  }
};

}  // namespace tby::households::api_testing
