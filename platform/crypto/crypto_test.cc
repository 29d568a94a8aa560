#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tby::platform::crypto {
namespace {

TEST(ConstantTimeEqual, Table) {
  struct Case {
    const char* name;
    std::string a, b;
    bool equal;
  };
  const std::string token(64, 'a');
  std::string last_differs = token;
  last_differs.back() = 'b';
  const std::vector<Case> cases = {
      {"same bytes", "8093", "8093", true},
      {"both empty", "", "", true},
      {"first byte differs", "8093", "9093", false},
      {"last byte of a long token differs", token, last_differs, false},
      {"prefix", "8093", "80934", false},
      {"empty and not", "", "a", false},
      {"embedded zero bytes count", std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"same with zero bytes", std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"case matters", "Key-1", "key-1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal) << c.name << " (swapped)";
  }
}

}  // namespace
}  // namespace tby::platform::crypto
