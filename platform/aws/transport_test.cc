// The transport: retries, time-outs, dropped and refused connections,
// keep-alive, error replies. Failures are driven through nimbrel's faults.
#include "platform/aws/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/aws/client_test_support.h"

namespace tby::platform::aws {
namespace {

using namespace tby::platform::aws::test;

class TransportTest : public ClientsTest {};

TEST(ErrorFromReply, Table) {
  struct Case {
    std::string name;
    HttpResponse reply;
    std::string code, message;
  } cases[] = {
      {"json type with prefix",
       {400, {}, R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException","message":"no table"})"},
       "ResourceNotFoundException", "no table"},
      {"json capitalised message", {400, {}, R"({"__type":"NotFoundException","Message":"m"})"},
       "NotFoundException", "m"},
      {"header wins, cut at colon",
       {400, {{"x-amzn-ErrorType", "ThrottlingException:http://internal.amazon.com/"}}, "{}"},
       "ThrottlingException", ""},
      {"s3 xml", {404, {}, "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>gone</Message></Error>"},
       "NoSuchKey", "gone"},
      {"query xml",
       {400, {}, "<ErrorResponse xmlns=\"x\"><Error><Type>Sender</Type><Code>NotFound</Code>"
                 "<Message>no topic</Message></Error></ErrorResponse>"},
       "NotFound", "no topic"},
      {"empty body", {502, {}, ""}, "", "HTTP status 502"},
      {"not json", {500, {}, "upstream exploded"}, "", "HTTP status 500"},
  };
  for (const auto& c : cases) {
    AwsError e = error_from_reply("svc", "Op", c.reply);
    EXPECT_EQ(e.status(), c.reply.status) << c.name;
    EXPECT_EQ(e.code(), c.code) << c.name;
    EXPECT_EQ(e.message(), c.message) << c.name;
    EXPECT_TRUE(e.got_reply()) << c.name;
  }
}

TEST(ThrottlingCodes, Table) {
  for (std::string code : {"ThrottlingException", "Throttling", "ThrottledException",
                           "RequestLimitExceeded", "ProvisionedThroughputExceededException",
                           "TooManyRequestsException", "RequestThrottled",
                           "RequestThrottledException", "SlowDown"}) {
    EXPECT_TRUE(is_throttling_code(code)) << code;
  }
  for (std::string code : {"TransactionInProgressException", "ValidationException", "",
                           "throttlingexception", "ThrottlingExceptionX"}) {
    EXPECT_FALSE(is_throttling_code(code)) << code;
  }
}

TEST(ContentMd5, KnownDigests) {
  EXPECT_EQ(content_md5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(content_md5("The quick brown fox jumps over the lazy dog"), "nhB9nTcrtoJr2B01QqQZ1g==");
}


Value fault(std::string action, int count, Value extra = Value::object()) {
  Value f = {{"service", "dynamodb"}, {"operation", "ListTables"}, {"count", count},
             {"action", std::move(action)}};
  f.update(extra);
  return f;
}

void list_tables(DynamoDb& ddb) { ddb.list_tables(Value::object()); }

TEST_F(TransportTest, RetriesOnceAfterRetryableReplies) {
  auto ddb = make_dynamodb(config());
  struct Case {
    std::string name;
    int status;
    std::string code;
  } cases[] = {
      {"server error", 500, "InternalServerError"},
      {"unavailable", 503, "ServiceUnavailable"},
      {"throttled", 400, "ThrottlingException"},
      {"over throughput", 400, "ProvisionedThroughputExceededException"},
  };
  for (const auto& c : cases) {
    // One fault: the retry succeeds.
    Nimbrel::shared().add_fault(fault("error", 1, {{"status", c.status}, {"code", c.code}}));
    EXPECT_NO_THROW(list_tables(*ddb)) << c.name;

    // Two: both attempts fail and the second reply is reported; both faults
    // were used up, so the next call succeeds.
    Nimbrel::shared().add_fault(fault("error", 2, {{"status", c.status}, {"code", c.code}}));
    AwsError e = aws_error_of([&] { list_tables(*ddb); });
    EXPECT_EQ(e.status(), c.status) << c.name;
    EXPECT_EQ(e.code(), c.code) << c.name;
    EXPECT_TRUE(e.got_reply()) << c.name;
    EXPECT_EQ(e.message(), "injected fault") << c.name;
    EXPECT_NO_THROW(list_tables(*ddb)) << c.name;
  }
}

TEST_F(TransportTest, DoesNotRetryOtherRefusals) {
  auto ddb = make_dynamodb(config());
  for (std::string code : {"ValidationException", "TransactionInProgressException"}) {
    Nimbrel::shared().add_fault(fault("error", 2, {{"status", 400}, {"code", code}}));
    // Each call takes exactly one of the two faults.
    for (int call = 0; call < 2; ++call) {
      AwsError e = aws_error_of([&] { list_tables(*ddb); });
      EXPECT_EQ(e.code(), code);
      EXPECT_EQ(e.status(), 400);
    }
    EXPECT_NO_THROW(list_tables(*ddb)) << code;
  }
}

TEST_F(TransportTest, StalledReplyIsRetriedAfterTheReadTimeout) {
  auto ddb = make_dynamodb(config());
  list_tables(*ddb);  // connected before the clock starts
  Nimbrel::shared().add_fault(fault("delay", 1, {{"delay_ms", 7000}}));
  auto t0 = Clock::now();
  EXPECT_NO_THROW(list_tables(*ddb));
  double took = seconds_since(t0);
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 7.0);
}

TEST_F(TransportTest, TwoStalledAttemptsTimeOut) {
  auto ddb = make_dynamodb(config());
  list_tables(*ddb);
  Nimbrel::shared().add_fault(fault("delay", 2, {{"delay_ms", 7000}}));
  auto t0 = Clock::now();
  AwsError e = aws_error_of([&] { list_tables(*ddb); });
  double took = seconds_since(t0);
  EXPECT_TRUE(e.timed_out());
  EXPECT_FALSE(e.got_reply());
  EXPECT_EQ(e.status(), 0);
  EXPECT_GE(took, 9.0);
  EXPECT_LT(took, 13.5);
}

TEST_F(TransportTest, DroppedConnectionIsRetriedOnce) {
  // The connection itself resends once when a reused keep-alive connection
  // closes unanswered, so the drops are met on fresh connections: a new
  // thread has none yet.
  auto ddb = make_dynamodb(config());
  Nimbrel::shared().add_fault(fault("drop", 1));
  std::thread([&] { EXPECT_NO_THROW(list_tables(*ddb)); }).join();

  Nimbrel::shared().add_fault(fault("drop", 2));
  AwsError e("", "", -1, "", "", false);
  std::thread([&] { e = aws_error_of([&] { list_tables(*ddb); }); }).join();
  EXPECT_FALSE(e.got_reply());
  EXPECT_FALSE(e.timed_out());
  EXPECT_EQ(e.status(), 0);
  EXPECT_EQ(e.code(), "");
  EXPECT_NO_THROW(list_tables(*ddb));  // both drops were used, no third attempt
}

TEST(Transport, ClosedPortGivesNoReply) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);  // bound but never listening: the port refuses connections

  ClientConfig cfg;
  cfg.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto t0 = Clock::now();
  AwsError e = aws_error_of([&] { make_dynamodb(cfg)->list_tables(Value::object()); });
  EXPECT_FALSE(e.got_reply());
  EXPECT_FALSE(e.timed_out());
  EXPECT_EQ(e.status(), 0);
  EXPECT_EQ(e.service(), "dynamodb");
  EXPECT_EQ(e.operation(), "ListTables");
  EXPECT_LT(seconds_since(t0), 1.0);
}

TEST(Transport, RefusesMalformedEndpoint) {
  for (std::string ep : {"127.0.0.1:13160", "http://", "http://host/path"}) {
    ClientConfig cfg;
    cfg.endpoint = ep;
    EXPECT_THROW(make_dynamodb(cfg), std::invalid_argument) << ep;
  }
}

TEST_F(TransportTest, OneThreadKeepsOneConnectionPerEndpoint) {
  auto ddb = make_dynamodb(config());
  Ssm ssm(config());
  list_tables(*ddb);
  std::uint64_t before = thread_connection_count();
  for (int i = 0; i < 5; ++i) list_tables(*ddb);
  // Another client on the same endpoint shares the thread's connection.
  ssm.put_parameter({{"Name", "/reuse"}, {"Value", "1"}, {"Type", "String"}});
  EXPECT_EQ(thread_connection_count(), before);

  std::uint64_t other = 0;
  std::thread t([&] {
    list_tables(*ddb);
    list_tables(*ddb);
    other = thread_connection_count();
  });
  t.join();
  EXPECT_EQ(other, 1u);
}

}  // namespace
}  // namespace tby::platform::aws
