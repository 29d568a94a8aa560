// ListObjectVersions and ListObjectsV2: order, markers, paging, prefixes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "nimbrel/ops/s3_test_support.h"

namespace nimbrel::s3::testing {
namespace {

struct Entry {
  std::string key, version_id;
  bool delete_marker, latest;
  bool operator==(const Entry&) const = default;
};

struct VersionPage {
  std::vector<Entry> entries;
  std::vector<std::string> prefixes;
  bool truncated = false;
  std::string next_key, next_version;
};

VersionPage list_versions(S3Harness& s3, const std::string& bucket, const std::string& query) {
  auto r = s3.send("GET", "/" + bucket + "?versions" + query);
  EXPECT_EQ(r.status, 200) << r.body;
  auto doc = r.xml();
  auto root = doc->child("ListVersionsResult");
  VersionPage page;
  for (auto e : root.children()) {
    std::string_view name = e.name();
    if (name == "Version" || name == "DeleteMarker") {
      page.entries.push_back(Entry{e.child_value("Key"), e.child_value("VersionId"),
                                   name == "DeleteMarker",
                                   std::string_view(e.child_value("IsLatest")) == "true"});
    }
    if (name == "CommonPrefixes") page.prefixes.push_back(e.child_value("Prefix"));
  }
  page.truncated = std::string_view(root.child_value("IsTruncated")) == "true";
  page.next_key = root.child_value("NextKeyMarker");
  page.next_version = root.child_value("NextVersionIdMarker");
  return page;
}

// A versioned bucket with several versions and markers per key, keys that
// sort around each other ("a", "a/b", "ab") and one key under another prefix.
void fill(S3Harness& s3, std::vector<Entry>& expected) {
  s3.make_bucket("hist", true);
  std::map<std::string, std::vector<Entry>> by_key;  // oldest first
  auto put = [&](const std::string& key) {
    auto r = s3.put("hist", key, "body of " + key);
    by_key[key].push_back({key, r.header("x-amz-version-id"), false, false});
  };
  auto mark = [&](const std::string& key) {
    auto r = s3.send("DELETE", "/hist/" + key);
    by_key[key].push_back({key, r.header("x-amz-version-id"), true, false});
  };
  put("ab");
  put("a");
  put("a/b");
  mark("a");
  put("a");
  put("ab");
  mark("zz/top");
  put("a/b");
  mark("a/b");
  put("m");
  for (auto& [key, versions] : by_key) {
    for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
      Entry e = *it;
      e.latest = it == versions.rbegin();
      expected.push_back(e);
    }
  }
}

TEST(S3ListVersions, ListsEveryVersionInKeyOrderNewestFirst) {
  S3Harness s3;
  std::vector<Entry> expected;
  fill(s3, expected);
  auto page = list_versions(s3, "hist", "");
  EXPECT_FALSE(page.truncated);
  EXPECT_EQ(page.entries, expected);
  EXPECT_EQ(page.next_key, "");

  auto under = list_versions(s3, "hist", "&prefix=a%2F");
  std::vector<Entry> expected_under;
  for (const auto& e : expected) {
    if (e.key.starts_with("a/")) expected_under.push_back(e);
  }
  EXPECT_EQ(under.entries, expected_under);
}

TEST(S3ListVersions, PagesThroughEverythingWithoutGapsOrRepeats) {
  S3Harness s3;
  std::vector<Entry> expected;
  fill(s3, expected);
  for (int max_keys : {1, 2, 3, 4, 7, 100}) {
    std::vector<Entry> seen;
    std::string query = fmt::format("&max-keys={}", max_keys);
    for (int round = 0; round < 50; ++round) {
      auto page = list_versions(s3, "hist", query);
      EXPECT_LE(page.entries.size(), static_cast<size_t>(max_keys));
      seen.insert(seen.end(), page.entries.begin(), page.entries.end());
      if (!page.truncated) break;
      ASSERT_FALSE(page.entries.empty());
      EXPECT_EQ(page.next_key, page.entries.back().key);
      EXPECT_EQ(page.next_version, page.entries.back().version_id);
      query = fmt::format("&max-keys={}&key-marker={}&version-id-marker={}", max_keys,
                          tby::platform::aws::uri_encode(page.next_key), page.next_version);
    }
    EXPECT_EQ(seen, expected) << "max-keys " << max_keys;
  }
}

TEST(S3ListVersions, KeyMarkerAloneSkipsTheWholeKey) {
  S3Harness s3;
  std::vector<Entry> expected;
  fill(s3, expected);
  auto page = list_versions(s3, "hist", "&key-marker=a%2Fb");
  ASSERT_FALSE(page.entries.empty());
  EXPECT_EQ(page.entries.front().key, "ab");
}

TEST(S3ListVersions, UnversionedBucketShowsNullVersions) {
  S3Harness s3;
  s3.make_bucket("flat");
  for (std::string key : {"b", "a", "c", "a"}) ASSERT_EQ(s3.put("flat", key, key).status, 200);
  auto first = list_versions(s3, "flat", "&max-keys=2");
  EXPECT_EQ(first.entries, (std::vector<Entry>{{"a", "null", false, true},
                                               {"b", "null", false, true}}));
  EXPECT_TRUE(first.truncated);
  EXPECT_EQ(first.next_version, "null");
  auto rest = list_versions(s3, "flat", "&max-keys=2&key-marker=b&version-id-marker=null");
  EXPECT_EQ(rest.entries, (std::vector<Entry>{{"c", "null", false, true}}));
  EXPECT_FALSE(rest.truncated);
}

TEST(S3ListVersions, DelimiterRollsKeysIntoCommonPrefixesOnce) {
  S3Harness s3;
  s3.make_bucket("tree");
  for (std::string key : {"x/1", "x/2", "x/3", "y", "z/1"}) s3.put("tree", key, "v");
  auto all = list_versions(s3, "tree", "&delimiter=%2F");
  EXPECT_EQ(all.prefixes, (std::vector<std::string>{"x/", "z/"}));
  ASSERT_EQ(all.entries.size(), 1u);
  EXPECT_EQ(all.entries[0].key, "y");

  auto first = list_versions(s3, "tree", "&delimiter=%2F&max-keys=1");
  EXPECT_EQ(first.prefixes, (std::vector<std::string>{"x/"}));
  EXPECT_TRUE(first.truncated);
  EXPECT_EQ(first.next_key, "x/");
  auto second = list_versions(s3, "tree", "&delimiter=%2F&max-keys=1&key-marker=x%2F");
  ASSERT_EQ(second.entries.size(), 1u);
  EXPECT_EQ(second.entries[0].key, "y");
  EXPECT_TRUE(second.prefixes.empty());
}

TEST(S3ListVersions, RefusesBadParameters) {
  S3Harness s3;
  s3.make_bucket("hist");
  struct Case {
    std::string name, query;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"version_marker_without_key", "&version-id-marker=null", 400, "InvalidArgument"},
      {"bad_version_marker", "&key-marker=a&version-id-marker=nope", 400, "InvalidArgument"},
      {"negative_max_keys", "&max-keys=-1", 400, "InvalidArgument"},
      {"text_max_keys", "&max-keys=ten", 400, "InvalidArgument"},
      {"huge_max_keys", "&max-keys=99999999999", 400, "InvalidArgument"},
      {"bad_encoding", "&encoding-type=base64", 400, "InvalidArgument"},
      {"zero_max_keys", "&max-keys=0", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = s3.send("GET", "/hist?versions" + c.query);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.code(), c.code) << c.name;
  }
}

TEST(S3ListVersions, UrlEncodingTypeEncodesKeys) {
  S3Harness s3;
  s3.make_bucket("enc");
  s3.put("enc", "a%2Bb%20c", "v");  // key "a+b c"
  auto r = s3.send("GET", "/enc?versions&encoding-type=url");
  auto doc = r.xml();
  EXPECT_STREQ(doc->child("ListVersionsResult").child("Version").child_value("Key"),
               "a%2Bb%20c");
  auto plain = s3.send("GET", "/enc?versions");
  auto plain_doc = plain.xml();
  EXPECT_STREQ(plain_doc->child("ListVersionsResult").child("Version").child_value("Key"),
               "a+b c");
}

TEST(S3ListObjectsV2, ListsCurrentObjectsInPages) {
  S3Harness s3;
  std::vector<Entry> all;
  fill(s3, all);
  // Current objects: keys whose latest entry is a version.
  std::vector<std::string> expected;
  for (const auto& e : all) {
    if (e.latest && !e.delete_marker) expected.push_back(e.key);
  }
  ASSERT_EQ(expected, (std::vector<std::string>{"a", "ab", "m"}));
  for (int max_keys : {1, 2, 1000}) {
    std::vector<std::string> seen;
    std::string query;
    for (int round = 0; round < 10; ++round) {
      auto r = s3.send("GET", fmt::format("/hist?list-type=2&max-keys={}{}", max_keys, query));
      ASSERT_EQ(r.status, 200) << r.body;
      auto doc = r.xml();
      auto root = doc->child("ListBucketResult");
      size_t n = 0;
      for (auto c : root.children("Contents")) {
        seen.push_back(c.child_value("Key"));
        ++n;
      }
      EXPECT_EQ(std::to_string(n), root.child_value("KeyCount"));
      if (std::string_view(root.child_value("IsTruncated")) != "true") break;
      query = "&continuation-token=" +
              tby::platform::aws::uri_encode(root.child_value("NextContinuationToken"));
    }
    EXPECT_EQ(seen, expected) << "max-keys " << max_keys;
  }
  auto bad = s3.send("GET", "/hist?list-type=2&continuation-token=%21%21");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code(), "InvalidArgument");
  EXPECT_EQ(s3.send("GET", "/nowhere?list-type=2").code(), "NoSuchBucket");
}

}  // namespace
}  // namespace nimbrel::s3::testing
