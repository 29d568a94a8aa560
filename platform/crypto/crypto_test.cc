#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/encoding.h"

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

TEST(Sha256, KnownDigests) {
  struct Case {
    const char* name;
    std::string data;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"zero bytes count", std::string(3, '\0'),
       "709e80c88487a2411e1ee4dfb9f22a861492d20c4765150c0c794abd70f8147c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256_hex(c.data), c.hex);
    EXPECT_EQ(text::encode_hex(sha256(c.data)), c.hex);
  }
}

TEST(HmacSha256, KnownMacs) {
  struct Case {
    const char* name;
    std::string key, data;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"short key", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"empty key and data", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"fox", "key", "The quick brown fox jumps over the lazy dog",
       "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8"},
      // The same key again, then one it is a prefix of: a kept key must be
      // the same bytes, not a near match.
      {"same key, other text", "key", "The quick brown fox jumps over the lazy dog.",
       "e98139c39d76eb80d8db982552b44b251b94f312987f91ee72d12ef673caa813"},
      {"same key, no text", "key", "",
       "5d5d139563c95b5967b9bd9a8c9b233a9dedb45072794cd232dc1b74832607d0"},
      {"longer key", "keyk", "", "b180c778388cd0a29d5d96ba69818533a33cb036a52565bca4aa576bbf478274"},
  };
  // Twice in turn: the thread's context must take each call's own key.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(text::encode_hex(hmac_sha256(c.key, c.data)), c.hex);
    }
  }
}

}  // namespace
}  // namespace tby::platform::crypto
