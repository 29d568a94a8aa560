#include <gtest/gtest.h>

#include <string>

#include "app/rowshape/rowshape.h"
#include "app/validation/validation.h"
#include "platform/errors/errors.h"

namespace tby::validation {
namespace {

struct KeyCase {
  const char* key;
  bool secret;
};

TEST(IsSecretKey, NamesSecretsByWholeWords) {
  const KeyCase cases[] = {
      {"pin", true},           {"guardian_pin", true},   {"guardianPIN", true},
      {"pin_hash", true},      {"PINS", true},           {"password", true},
      {"new-password", true},  {"passwd", true},         {"pass_code", true},
      {"pass_code_hash", true}, {"passCodes", true},     {"pickup_pin", true},
      {"pickup_pin_hash", true}, {"access_key_hash", true}, {"wrapped_keys", true},
      {"passport", false},     {"bypass_code", false},   {"vaccine_code", false},
      {"pass_id", false},      {"code", false},          {"key_id", false},
      {"passcode", true},      {"client_secret", true},  {"secretValue", true},
      {"token", true},         {"apiToken", true},       {"refresh_tokens", true},
      {"access_key", true},    {"X-Access-Key", true},   {"accessKeyId", true},
      {"accesskey", true},     {"access_keys", true},    {"pinned", false},
      {"spin_speed", false},   {"opinion", false},       {"access_level", false},
      {"key_count", false},    {"tokenizer", false},     {"child_id", false},
      {"", false},             {"_", false},             {"secretary", false},
  };
  for (const KeyCase& c : cases) {
    EXPECT_EQ(is_secret_key(c.key), c.secret) << c.key;
  }
}

TEST(ScrubDict, MasksSecretsAtEveryDepthAndKeepsTheRest) {
  const Value in = Value::parse(R"({
    "child_id": "CHD-0001",
    "pin": "1234",
    "guardian": {"name": "Ada", "access_key": {"k": "key-abc"}, "tags": [{"token": 7}, 3]},
    "amount": 12.5, "count": 3, "flag": false, "none": null
  })");
  const Value out = scrub_dict(in);
  const Value expected = Value::parse(R"({
    "child_id": "CHD-0001",
    "pin": "***",
    "guardian": {"name": "Ada", "access_key": "***", "tags": [{"token": "***"}, 3]},
    "amount": 12.5, "count": 3, "flag": false, "none": null
  })");
  EXPECT_EQ(out, expected);
  // Key order is the caller's; the input is left as it was.
  EXPECT_EQ(out.begin().key(), "child_id");
  EXPECT_EQ(in["pin"], "1234");
  EXPECT_TRUE(out["amount"].is_number_float());
  EXPECT_TRUE(out["count"].is_number_integer());
}

TEST(ScrubDict, MakesEveryValueWritableAsSortedJson) {
  Value in = Value::object();
  in["blob"] = Value::binary({0x41, 0x00, 0xff});
  in["bad\xff" "key"] = "ok";
  in["bad_text"] = std::string("a\xc3(b");
  in["list"] = Value::array({Value::binary({0x62})});
  Value deep = "leaf";
  for (int i = 0; i < kMaxScrubDepth + 5; ++i) deep = Value::array({deep});
  in["deep"] = deep;

  // The raw map is refused by the writer; the scrubbed one is not.
  EXPECT_THROW(rowshape::sorted_json(in), WrongType);
  const Value out = scrub_dict(in);
  EXPECT_NO_THROW(rowshape::sorted_json(out));

  EXPECT_EQ(out["blob"], "b'A\\x00\\xff'");
  EXPECT_EQ(out["bad\xef\xbf\xbd" "key"], "ok");
  EXPECT_EQ(out["bad_text"], "a\xef\xbf\xbd(b");
  EXPECT_EQ(out["list"], Value::array({"b'b'"}));
  // The map and the lists kept under it make kMaxScrubDepth levels; what lies
  // deeper collapses into one marker.
  const Value* at = &out["deep"];
  int levels = 1;
  while (at->is_array()) {
    at = &(*at)[0];
    ++levels;
  }
  EXPECT_EQ(*at, std::string(kTooDeep));
  EXPECT_EQ(levels, kMaxScrubDepth);
}

TEST(ScrubDict, ScrubbingTwiceChangesNothing) {
  Value in = Value::parse(R"({"password": {"a": 1}, "b": [1, {"secret": "x"}], "c": "\u00e9"})");
  in["raw"] = Value::binary({0x01, 0x7f});
  in["odd"] = std::string("\xe2\x82");
  const Value once = scrub_dict(in);
  EXPECT_EQ(scrub_dict(once), once);
  EXPECT_EQ(rowshape::sorted_json(once),
            R"({"b": [1, {"secret": "***"}], "c": "\u00e9", "odd": "\ufffd", )"
            R"("password": "***", "raw": "b'\\x01\\x7f'"})");
}

TEST(ScrubDict, EmptyMapGivesEmptyMapAndOtherKindsAreRefused) {
  EXPECT_EQ(scrub_dict(Value::object()), Value::object());
  const Value refused[] = {Value(nullptr), Value::array(), Value("text"), Value(3)};
  for (const Value& v : refused) {
    try {
      scrub_dict(v);
      ADD_FAILURE() << "accepted " << v.dump();
    } catch (const WrongType& e) {
      EXPECT_EQ(e.code(), "not_a_map");
    }
  }
}

}  // namespace
}  // namespace tby::validation
