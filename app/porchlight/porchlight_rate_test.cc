#include "app/porchlight/porchlight_rate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/porchlight/porchlight_errors.h"
#include "app/porchlight/porchlight_log.h"
#include "app/porchlight/porchlight_test_support.h"
#include "tests/support/scoped_env.h"

namespace tby::porchlight {
namespace {

using tby::testing::ScopedEnv;

// A clock that moves only when told, and every rate setting unset.
class RateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::reset_rate_state();
    detail::set_rate_clock([this] { return now_; });
  }
  void TearDown() override {
    detail::set_rate_clock({});
    detail::reset_rate_state();
    set_log_sink({});
  }

  // "ok", or the refusal's "<status>:<code>:<Retry-After>".
  static std::string charge(std::string_view path, std::string_view corp = "alpha-corp") {
    try {
      check_rate_limits(path, corp);
      return "ok";
    } catch (const HttpError& e) {
      std::string retry;
      for (const auto& [name, value] : e.extra_headers()) {
        if (name == "Retry-After") retry = value;
      }
      return std::to_string(e.status()) + ":" + e.code() + ":" + retry;
    }
  }
  // How many of `n` charges pass.
  static int passes(int n, std::string_view path, std::string_view corp = "alpha-corp") {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += charge(path, corp) == "ok";
    return ok;
  }
  // Constructed before SetUp and restored after TearDown.
  ScopedEnv burst_{"RATE_LIMIT_BURST", nullptr};
  ScopedEnv rps_{"RATE_LIMIT_RPS", nullptr};
  ScopedEnv sensitive_burst_{"RATE_LIMIT_SENSITIVE_BURST", nullptr};
  ScopedEnv sensitive_rps_{"RATE_LIMIT_SENSITIVE_RPS", nullptr};

  static double tokens(const std::string& tenant, const std::string& cls = "gen") {
    return detail::bucket_tokens({tenant, cls}).value_or(-1);
  }

  double now_ = 0.0;
};

constexpr const char* kRefused = "429:rate_limited:1";

TEST_F(RateTest, GeneralBucketBurstThenRefill) {
  EXPECT_EQ(charge("/api/households"), "ok");
  EXPECT_DOUBLE_EQ(tokens("alpha-corp"), 499.0);
  EXPECT_EQ(passes(499, "/api/households"), 499);
  EXPECT_EQ(charge("/api/households"), kRefused);
  now_ = 0.01;  // 100 per second: one token in 10 ms
  EXPECT_EQ(charge("/api/households"), "ok");
  EXPECT_EQ(charge("/api/households"), kRefused);
}

TEST_F(RateTest, SensitiveBucketRefusesAfterItsBurstAndStillCostsAGeneralToken) {
  EXPECT_EQ(passes(300, "/api/children"), 300);
  EXPECT_EQ(charge("/api/children"), kRefused);
  EXPECT_DOUBLE_EQ(tokens("alpha-corp"), 199.0);
  EXPECT_DOUBLE_EQ(tokens("alpha-corp", "sens"), 0.0);
  EXPECT_EQ(charge("/api/households"), "ok");
  EXPECT_DOUBLE_EQ(tokens("alpha-corp"), 198.0);
}

TEST_F(RateTest, SensitivePathsArePlainPrefixes) {
  struct Case {
    const char* path;
    bool sensitive;
  };
  const Case cases[] = {
      {"/api/portal/children", false},       {"/api/guardians", true},
      {"/api/children/CHD-0001/guardians", true}, {"/api/erasure-requests/ER-0001/execute", true},
      {"/api/childrens-corner", true},       {"/api/households", false},
      {"/api/staff", false},                 {"/api/Children", false},
  };
  for (const Case& c : cases) {
    detail::reset_rate_state();
    EXPECT_EQ(charge(c.path), "ok") << c.path;
    EXPECT_EQ(detail::bucket_tokens({"alpha-corp", "sens"}).has_value(), c.sensitive) << c.path;
  }
}

TEST_F(RateTest, PortalRequestsSpendOnlyTheirOwnBucket) {
  ScopedEnv burst("RATE_LIMIT_SENSITIVE_BURST", "3");
  EXPECT_EQ(passes(3, "/api/portal/children"), 3);
  EXPECT_EQ(charge("/api/portal/messages"), kRefused);
  EXPECT_DOUBLE_EQ(tokens("alpha-corp", "portal"), 0.0);
  // Staff of the corp are untouched by the portal's traffic, and the other way round.
  EXPECT_FALSE(detail::bucket_tokens({"alpha-corp", "gen"}).has_value());
  EXPECT_FALSE(detail::bucket_tokens({"alpha-corp", "sens"}).has_value());
  EXPECT_EQ(charge("/api/children"), "ok");
  EXPECT_DOUBLE_EQ(tokens("alpha-corp"), 499.0);
  EXPECT_DOUBLE_EQ(tokens("alpha-corp", "sens"), 2.0);
  EXPECT_DOUBLE_EQ(tokens("alpha-corp", "portal"), 0.0);
  // Another corp's portal bucket is its own.
  EXPECT_EQ(charge("/api/portal/children", "beta-corp"), "ok");
}

TEST_F(RateTest, HealthChargesNothing) {
  EXPECT_EQ(charge("/health"), "ok");
  EXPECT_FALSE(detail::bucket_tokens({"alpha-corp", "gen"}).has_value());
}

TEST_F(RateTest, RefusalsKeepAccruedTimeAndIdleBucketsStopAtCapacity) {
  ScopedEnv burst("RATE_LIMIT_BURST", "2");
  ScopedEnv rps("RATE_LIMIT_RPS", "1");
  EXPECT_EQ(passes(2, "/api/rooms"), 2);
  now_ = 0.5;
  EXPECT_EQ(charge("/api/rooms"), kRefused);
  EXPECT_DOUBLE_EQ(tokens("alpha-corp"), 0.5);
  now_ = 1.0;  // half a token before the refusal, half after
  EXPECT_EQ(charge("/api/rooms"), "ok");
  now_ = 1000.0;
  EXPECT_EQ(charge("/api/rooms"), "ok");
  EXPECT_DOUBLE_EQ(tokens("alpha-corp"), 1.0);
}

TEST_F(RateTest, FloorsForZeroAndNegativeSettings) {
  ScopedEnv burst("RATE_LIMIT_BURST", "0");
  ScopedEnv rps("RATE_LIMIT_RPS", "0");
  EXPECT_EQ(charge("/api/rooms"), "ok");
  EXPECT_EQ(charge("/api/rooms"), kRefused);
  now_ = 9.0;
  EXPECT_EQ(charge("/api/rooms"), kRefused);
  now_ = 10.0;  // 0.1 per second
  EXPECT_EQ(charge("/api/rooms"), "ok");

  detail::reset_rate_state();
  ScopedEnv negative_burst("RATE_LIMIT_BURST", "-40");
  EXPECT_EQ(charge("/api/rooms"), "ok");
  EXPECT_EQ(charge("/api/rooms"), kRefused);
}

TEST_F(RateTest, LoweredBurstCutsStoredTokensAtTheNextCharge) {
  EXPECT_EQ(charge("/api/rooms"), "ok");
  EXPECT_DOUBLE_EQ(tokens("alpha-corp"), 499.0);
  ScopedEnv burst("RATE_LIMIT_BURST", "10");
  EXPECT_EQ(charge("/api/rooms"), "ok");
  EXPECT_DOUBLE_EQ(tokens("alpha-corp"), 9.0);
}

TEST_F(RateTest, CorpIdsShareBucketsOnlyUpToCaseAndOuterSpace) {
  ScopedEnv burst("RATE_LIMIT_BURST", "1");
  EXPECT_EQ(charge("/api/rooms", "Alpha-Corp"), "ok");
  EXPECT_EQ(charge("/api/rooms", "  alpha-corp\t"), kRefused);
  EXPECT_EQ(charge("/api/rooms", "alpha-corp"), kRefused);
  EXPECT_EQ(charge("/api/rooms", "alpha corp"), "ok");
  EXPECT_EQ(charge("/api/rooms", "beta-corp"), "ok");
}

TEST_F(RateTest, ConcurrentChargesNeverGrantATokenTwice) {
  ScopedEnv burst("RATE_LIMIT_BURST", "300");
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) granted += charge("/api/rooms") == "ok";
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(granted.load(), 300);
  EXPECT_DOUBLE_EQ(tokens("alpha-corp"), 0.0);
}

TEST(RateSetting, ParsesDecimalsWithFloorAndDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> raw;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"unset", std::nullopt, 500},   {"empty", "", 500},
      {"plain", "250", 250},          {"spaces around", " \t250.5 \n", 250.5},
      {"plus sign", "+7", 7},         {"exponent", "1e2", 100},
      {"fraction only", ".5", 1.0},   {"below floor", "0.2", 1.0},
      {"negative", "-3", 1.0},        {"nan gives the floor", "nan", 1.0},
      {"infinity", "inf", inf},       {"not a number", "lots", 500},
      {"beyond a double", "1e400", inf}, {"below a double's smallest", "1e-400", 1.0},
      {"negative beyond a double", "-1e400", 1.0},
      {"trailing junk", "25x", 500},  {"two signs", "+-5", 500},
      {"inner space", "2 5", 500},    {"hex", "0x10", 500},
  };
  for (const Case& c : cases) {
    ScopedEnv burst("RATE_LIMIT_BURST", c.raw);
    EXPECT_EQ(rate_setting("RATE_LIMIT_BURST", 500, 1.0), c.expected) << c.name;
  }
}

TEST_F(RateTest, MalformedSettingUsesTheDefaultWithOneWarning) {
  testing::LogCapture log(std::nullopt, LogLevel::kWarning);
  ScopedEnv rps("RATE_LIMIT_RPS", "fast");
  ScopedEnv sensitive_burst("RATE_LIMIT_SENSITIVE_BURST", "many");
  EXPECT_EQ(passes(3, "/api/children"), 3);
  EXPECT_DOUBLE_EQ(tokens("alpha-corp"), 497.0);
  EXPECT_DOUBLE_EQ(tokens("alpha-corp", "sens"), 297.0);
  const std::vector<std::string> warnings = log.lines();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("RATE_LIMIT_RPS"), std::string::npos);
  EXPECT_NE(warnings[1].find("RATE_LIMIT_SENSITIVE_BURST"), std::string::npos);

  // Another bad value of the same variable is reported once more.
  ScopedEnv faster_rps("RATE_LIMIT_RPS", "faster");
  EXPECT_EQ(charge("/api/rooms"), "ok");
  EXPECT_EQ(log.lines().size(), 3u);
}

}  // namespace
}  // namespace tby::porchlight
