#include "app/rowshape/rowshape_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace tby::rowshape {
namespace {

const std::string kZeros(64, '0');

TEST(AuditChain, TextJoinsTheEightValuesUnescaped) {
  EXPECT_EQ(GENESIS_HASH, kZeros);
  EXPECT_EQ(audit_chain_text(GENESIS_HASH, "AUD-0001", "child", "CHD-0001", "owner", "create",
                             R"({"child_id": "CHD-0001"})", "2026-01-11T09:00:00.000000Z"),
            kZeros + R"(|AUD-0001|child|CHD-0001|owner|create|{"child_id": "CHD-0001"}|)"
                     "2026-01-11T09:00:00.000000Z");
  // A "|" inside a value stays; empty values keep their separators.
  EXPECT_EQ(audit_chain_text("a|b", "c", "", "", "", "", "", ""), "a|b|c||||||");
}

// Hashes taken with: printf '%s' '<chain text>' | sha256sum
TEST(AuditChain, EntryHashIsTheHexDigestOfTheText) {
  EXPECT_EQ(audit_entry_hash(GENESIS_HASH, "AUD-0001", "child", "CHD-0001", "owner", "create",
                             R"({"child_id": "CHD-0001"})", "2026-01-11T09:00:00.000000Z"),
            "3bd3f5e2ff3dcf91cc10b9ac9569ca51a3363363cdf2371306cec8119d9192f4");
  EXPECT_EQ(audit_entry_hash("a|b", "c", "", "", "", "", "", ""),
            "d042eb9a139aac35596a6aefd44015fc822d06026db3d9b8af81de851b6e8cd1");
}

TEST(BoundTexts, SealedFieldAadAndChildDedupeText) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  const Case cases[] = {
      {"child field", sealed_field_aad("alpha-corp", "children", "CHD-0001", "dob"),
       "alpha-corp|children|CHD-0001|dob"},
      {"attendance pin", sealed_field_aad("beta-corp", "attendance", "ATT-0002", "pickup_pin"),
       "beta-corp|attendance|ATT-0002|pickup_pin"},
      {"empty parts kept", sealed_field_aad("", "guardians", "", "x"), "|guardians||x"},
      {"names folded, dob as given", child_dedupe_text("Mia", "O'NEILL", "2024-01-05"),
       "mia|o'neill|2024-01-05"},
      {"non-ASCII capitals folded", child_dedupe_text("\xC3\x89MILE", "Z", "2024-1-5 "),
       "\xC3\xA9mile|z|2024-1-5 "},
      {"empty names", child_dedupe_text("", "", ""), "||"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace tby::rowshape
