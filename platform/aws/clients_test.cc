// Every client against a real nimbrel: one round trip per operation family,
// and the codes and statuses of real refusals.
#include "platform/aws/clients.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>

#include "platform/aws/client_test_support.h"

namespace tby::platform::aws {
namespace {

using namespace tby::platform::aws::test;

std::string b64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string unb64(std::string_view text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

void create_table(DynamoDb& ddb, const std::string& name) {
  ddb.create_table({{"TableName", name},
                    {"AttributeDefinitions",
                     {{{"AttributeName", "pk"}, {"AttributeType", "S"}},
                      {{"AttributeName", "sk"}, {"AttributeType", "S"}}}},
                    {"KeySchema",
                     {{{"AttributeName", "pk"}, {"KeyType", "HASH"}},
                      {{"AttributeName", "sk"}, {"KeyType", "RANGE"}}}},
                    {"BillingMode", "PAY_PER_REQUEST"}});
}

Value item(const std::string& pk, const std::string& sk, const std::string& v) {
  return {{"pk", {{"S", pk}}}, {"sk", {{"S", sk}}}, {"v", {{"S", v}}}};
}

TEST_F(ClientsTest, DynamoDbItemsQueriesAndTransactions) {
  auto ddb = make_dynamodb(config());
  create_table(*ddb, "items");
  EXPECT_EQ(ddb->describe_table({{"TableName", "items"}})["Table"]["TableName"], "items");

  ddb->put_item({{"TableName", "items"}, {"Item", item("a", "1", "one")}});
  ddb->put_item({{"TableName", "items"}, {"Item", item("a", "2", "two")}});
  ddb->put_item({{"TableName", "items"}, {"Item", item("b", "1", "other")}});

  Value got = ddb->get_item({{"TableName", "items"},
                             {"Key", {{"pk", {{"S", "a"}}}, {"sk", {{"S", "2"}}}}}});
  EXPECT_EQ(got["Item"]["v"]["S"], "two");

  Value q = ddb->query({{"TableName", "items"},
                        {"KeyConditionExpression", "pk = :p"},
                        {"ExpressionAttributeValues", {{":p", {{"S", "a"}}}}}});
  ASSERT_EQ(q["Count"], 2);
  EXPECT_EQ(q["Items"][0]["sk"]["S"], "1");
  EXPECT_EQ(q["Items"][1]["sk"]["S"], "2");

  AwsError cond = aws_error_of([&] {
    ddb->put_item({{"TableName", "items"},
                   {"Item", item("a", "1", "again")},
                   {"ConditionExpression", "attribute_not_exists(pk)"}});
  });
  EXPECT_EQ(cond.status(), 400);
  EXPECT_EQ(cond.code(), "ConditionalCheckFailedException");
  EXPECT_TRUE(cond.got_reply());

  // The second write's condition fails: nothing is written, and the reasons
  // name the failing item by position.
  Value tx = {{"TransactItems",
               {{{"Put", {{"TableName", "items"}, {"Item", item("c", "1", "new")}}}},
                {{"Put",
                  {{"TableName", "items"},
                   {"Item", item("a", "1", "clobber")},
                   {"ConditionExpression", "attribute_not_exists(pk)"}}}}}}};
  AwsError cancelled = aws_error_of([&] { ddb->transact_write_items(tx); });
  EXPECT_EQ(cancelled.status(), 400);
  EXPECT_EQ(cancelled.code(), "TransactionCanceledException");
  const Value& reasons = cancelled.details().at("CancellationReasons");
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0]["Code"], "None");
  EXPECT_EQ(reasons[1]["Code"], "ConditionalCheckFailed");
  Value absent = ddb->get_item({{"TableName", "items"},
                                {"Key", {{"pk", {{"S", "c"}}}, {"sk", {{"S", "1"}}}}}});
  EXPECT_FALSE(absent.contains("Item"));
}

TEST_F(ClientsTest, S3ObjectsVersionsAndBatchDelete) {
  S3 s3(config());
  s3.create_bucket("docs", /*object_lock_enabled=*/true);
  // Keys travel percent-encoded in the path; '/' stays a separator.
  const std::string key = "corp 1/a+b/\xC3\xA9t\xC3\xA9 #1.txt";
  Value v1 = s3.put_object("docs", key, "first", {.content_type = "text/plain"});
  Value v2 = s3.put_object("docs", key, "second", {.content_type = "text/plain"});
  ASSERT_TRUE(v1.contains("VersionId"));
  ASSERT_NE(v1["VersionId"], v2["VersionId"]);
  EXPECT_FALSE(v2["ETag"].get<std::string>().empty());

  S3Object latest = s3.get_object("docs", key);
  EXPECT_EQ(latest.body, "second");
  EXPECT_EQ(latest.content_type, "text/plain");
  EXPECT_EQ(latest.version_id, v2["VersionId"]);
  EXPECT_EQ(latest.etag, v2["ETag"]);
  EXPECT_EQ(s3.get_object("docs", key, v1["VersionId"].get<std::string>()).body, "first");

  Value del = s3.delete_object("docs", key);
  EXPECT_EQ(del["DeleteMarker"], true);
  AwsError gone = aws_error_of([&] { s3.get_object("docs", key); });
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(gone.code(), "NoSuchKey");

  s3.put_object("docs", "other.txt", "x");
  Value page = s3.list_object_versions("docs", {{"Prefix", "corp 1/"}, {"MaxKeys", 10}});
  EXPECT_EQ(page["IsTruncated"], false);
  ASSERT_EQ(page["Versions"].size(), 2u);
  ASSERT_EQ(page["DeleteMarkers"].size(), 1u);
  EXPECT_EQ(page["DeleteMarkers"][0]["Key"], key);
  EXPECT_EQ(page["DeleteMarkers"][0]["IsLatest"], true);
  for (const auto& v : page["Versions"]) {
    EXPECT_EQ(v["Key"], key);
    EXPECT_EQ(v["IsLatest"], false);
  }

  Value one = s3.list_object_versions("docs", {{"Prefix", "corp 1/"}, {"MaxKeys", 1}});
  EXPECT_EQ(one["IsTruncated"], true);
  EXPECT_TRUE(one.contains("NextKeyMarker"));

  Value objects = Value::array();
  for (const auto& v : page["Versions"]) objects.push_back({{"Key", key}, {"VersionId", v["VersionId"]}});
  objects.push_back({{"Key", key}, {"VersionId", page["DeleteMarkers"][0]["VersionId"]}});
  Value res = s3.delete_objects("docs", objects);
  EXPECT_EQ(res["Deleted"].size(), 3u);
  EXPECT_TRUE(res["Errors"].empty());
  Value after = s3.list_object_versions("docs", {{"Prefix", "corp 1/"}});
  EXPECT_TRUE(after["Versions"].empty());
  EXPECT_TRUE(after["DeleteMarkers"].empty());
}

TEST_F(ClientsTest, S3ObjectLockRefusesDeletingARetainedVersion) {
  S3 s3(config());
  s3.create_bucket("vault", /*object_lock_enabled=*/true);
  Value put = s3.put_object("vault", "ledger.json", "{}",
                            {.content_type = "application/json",
                             .object_lock_mode = "COMPLIANCE",
                             .object_lock_retain_until = "2099-01-01T00:00:00Z"});
  std::string version = put["VersionId"];
  AwsError refused = aws_error_of([&] { s3.delete_object("vault", "ledger.json", version); });
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.code(), "AccessDenied");

  Value res = s3.delete_objects("vault", {{{"Key", "ledger.json"}, {"VersionId", version}}});
  EXPECT_TRUE(res["Deleted"].empty());
  ASSERT_EQ(res["Errors"].size(), 1u);
  EXPECT_EQ(res["Errors"][0]["Code"], "AccessDenied");
  EXPECT_EQ(s3.get_object("vault", "ledger.json", version).body, "{}");
}

TEST_F(ClientsTest, KmsDataKeysAndSignatures) {
  Kms kms(config());
  std::string key_id = kms.create_key(Value::object())["KeyMetadata"]["KeyId"];
  Value dk = kms.generate_data_key({{"KeyId", key_id}, {"KeySpec", "AES_256"}});
  std::string plain = unb64(dk["Plaintext"].get<std::string>());
  EXPECT_EQ(plain.size(), 32u);
  Value dec = kms.decrypt({{"CiphertextBlob", dk["CiphertextBlob"]}});
  EXPECT_EQ(unb64(dec["Plaintext"].get<std::string>()), plain);

  std::string signer = kms.create_key({{"KeyUsage", "SIGN_VERIFY"},
                                       {"KeySpec", "ECC_NIST_P256"}})["KeyMetadata"]["KeyId"];
  const std::string message = "invoice 42: 120.00";
  Value sig = kms.sign({{"KeyId", signer},
                        {"Message", b64(message)},
                        {"MessageType", "RAW"},
                        {"SigningAlgorithm", "ECDSA_SHA_256"}});
  std::string der_sig = unb64(sig["Signature"].get<std::string>());
  std::string spki = unb64(kms.get_public_key({{"KeyId", signer}})["PublicKey"].get<std::string>());

  const auto* p = reinterpret_cast<const unsigned char*>(spki.data());
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  ASSERT_NE(pub, nullptr);
  auto verify = [&](std::string_view msg) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub);
    int rc = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der_sig.data()),
                              der_sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                              msg.size());
    EVP_MD_CTX_free(ctx);
    return rc;
  };
  EXPECT_EQ(verify(message), 1);
  EXPECT_EQ(verify("invoice 42: 999.00"), 0);
  EVP_PKEY_free(pub);
}

TEST_F(ClientsTest, SecretsManagerStages) {
  SecretsManager sm(config());
  Value created = sm.create_secret({{"Name", "app/db"}, {"SecretString", "v1"}});
  EXPECT_FALSE(created["ARN"].get<std::string>().empty());
  Value put = sm.put_secret_value({{"SecretId", "app/db"}, {"SecretString", "v2"}});
  EXPECT_FALSE(put["VersionId"].get<std::string>().empty());
  Value got = sm.get_secret_value({{"SecretId", "app/db"}});
  EXPECT_EQ(got["SecretString"], "v2");
  EXPECT_EQ(got["VersionId"], put["VersionId"]);
}

TEST_F(ClientsTest, SsmParameters) {
  Ssm ssm(config());
  Value put = ssm.put_parameter({{"Name", "/tallowby/flag"}, {"Value", "on"}, {"Type", "String"}});
  EXPECT_EQ(put["Version"], 1);
  Value got = ssm.get_parameter({{"Name", "/tallowby/flag"}});
  EXPECT_EQ(got["Parameter"]["Value"], "on");
}

TEST_F(ClientsTest, SqsQueues) {
  Sqs sqs(config());
  std::string url = sqs.create_queue({{"QueueName", "jobs"}})["QueueUrl"];
  EXPECT_EQ(sqs.get_queue_url({{"QueueName", "jobs"}})["QueueUrl"], url);
  Value sent = sqs.send_message({{"QueueUrl", url}, {"MessageBody", "hello & <bye>"}});
  EXPECT_FALSE(sent["MessageId"].get<std::string>().empty());
  Value got = sqs.receive_message({{"QueueUrl", url}, {"MaxNumberOfMessages", 1}});
  ASSERT_EQ(got["Messages"].size(), 1u);
  EXPECT_EQ(got["Messages"][0]["Body"], "hello & <bye>");
  EXPECT_EQ(got["Messages"][0]["MessageId"], sent["MessageId"]);
}

TEST_F(ClientsTest, SnsTopics) {
  Sns sns(config());
  std::string arn = sns.create_topic({{"Name", "alerts"}})["TopicArn"];
  EXPECT_TRUE(arn.ends_with(":alerts")) << arn;
  Value pub = sns.publish({{"TopicArn", arn}, {"Message", "a=b & c"}, {"Subject", "Hi there"}});
  EXPECT_FALSE(pub["MessageId"].get<std::string>().empty());
}

TEST_F(ClientsTest, EventBridgeBuses) {
  EventBridge events(config());
  Value bus = events.create_event_bus({{"Name", "tallowby"}});
  EXPECT_TRUE(bus["EventBusArn"].get<std::string>().ends_with("/tallowby"));
  Value put = events.put_events(
      {{"Entries",
        {{{"Source", "tallowby.billing"}, {"DetailType", "InvoiceIssued"},
          {"Detail", R"({"invoice":"42"})"}, {"EventBusName", "tallowby"}}}}});
  EXPECT_EQ(put["FailedEntryCount"], 0);
  ASSERT_EQ(put["Entries"].size(), 1u);
  EXPECT_FALSE(put["Entries"][0]["EventId"].get<std::string>().empty());
}

// Refusals as the services send them, mapped to status and code.
TEST_F(ClientsTest, ErrorMapping) {
  ClientConfig wrong_secret = config();
  wrong_secret.credentials.secret_access_key += "x";
  ClientConfig unknown_key = config();
  unknown_key.credentials.access_key_id = "AKIDNOBODY";
  auto ddb = make_dynamodb(config());
  S3 s3(config());
  s3.create_bucket("present", false);

  struct Case {
    std::string name;
    std::function<void()> call;
    int status;
    std::string code;
  } cases[] = {
      {"dynamodb missing table",
       [&] { ddb->get_item({{"TableName", "nope"}, {"Key", {{"pk", {{"S", "a"}}}}}}); }, 400,
       "ResourceNotFoundException"},
      {"dynamodb wrong secret",
       [&] { make_dynamodb(wrong_secret)->list_tables(Value::object()); }, 400,
       "InvalidSignatureException"},
      {"dynamodb unknown key",
       [&] { make_dynamodb(unknown_key)->list_tables(Value::object()); }, 400,
       "UnrecognizedClientException"},
      {"s3 missing bucket", [&] { s3.get_object("absent", "k"); }, 404, "NoSuchBucket"},
      {"s3 missing key", [&] { s3.get_object("present", "k"); }, 404, "NoSuchKey"},
      {"s3 wrong secret", [&] { S3(wrong_secret).get_object("present", "k"); }, 403,
       "SignatureDoesNotMatch"},
      {"ssm missing parameter", [&] { Ssm(config()).get_parameter({{"Name", "/none"}}); }, 400,
       "ParameterNotFound"},
      {"secrets missing secret",
       [&] { SecretsManager(config()).get_secret_value({{"SecretId", "none"}}); }, 400,
       "ResourceNotFoundException"},
      {"kms missing key",
       [&] {
         Kms(config()).describe_key({{"KeyId", "00000000-0000-0000-0000-000000000000"}});
       },
       400, "NotFoundException"},
      {"sqs missing queue", [&] { Sqs(config()).get_queue_url({{"QueueName", "none"}}); }, 400,
       "QueueDoesNotExist"},
      {"sns missing topic",
       [&] {
         Sns(config()).publish({{"TopicArn", "arn:aws:sns:us-east-1:000000000000:none"},
                                {"Message", "m"}});
       },
       404, "NotFound"},
      {"sns wrong secret", [&] { Sns(wrong_secret).create_topic({{"Name", "t"}}); }, 403,
       "SignatureDoesNotMatch"},
  };
  for (const auto& c : cases) {
    AwsError e = aws_error_of(c.call);
    EXPECT_EQ(e.status(), c.status) << c.name << ": " << e.what();
    EXPECT_EQ(e.code(), c.code) << c.name << ": " << e.what();
    EXPECT_TRUE(e.got_reply()) << c.name;
    EXPECT_FALSE(e.timed_out()) << c.name;
    EXPECT_FALSE(e.message().empty()) << c.name;
  }
}

}  // namespace
}  // namespace tby::platform::aws
