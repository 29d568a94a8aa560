// nimbrel's DynamoDB on arbitrary request bodies, signed as a client would
// sign them: every body is answered with a success or a client error (4xx),
// never a crash or a server fault, however it nests. The first byte picks
// the operation; the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "nimbrel/core/api.h"
#include "nimbrel/store/db.h"
#include "nimbrel/wire/dispatch.h"
#include "platform/aws/sigv4.h"

namespace {

namespace aws = tby::platform::aws;

constexpr std::string_view kOperations[] = {"PutItem", "UpdateItem", "TransactWriteItems",
                                            "BatchWriteItem", "Query", "GetItem"};

struct World {
  World() {
    nimbrel::register_all_services(registry);
    for (const auto& entry : registry.all()) {
      if (entry->create_schema) db.transaction([&](nimbrel::Database& tx) { entry->create_schema(tx); });
    }
    call("CreateTable",
         R"({"TableName":"t","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}],)"
         R"("AttributeDefinitions":[{"AttributeName":"pk","AttributeType":"S"}],)"
         R"("BillingMode":"PAY_PER_REQUEST"})");
  }

  int call(std::string_view operation, std::string_view body) {
    nimbrel::HttpRequest req;
    req.headers = {{"Content-Type", "application/x-amz-json-1.0"},
                   {"X-Amz-Target", "DynamoDB_20120810." + std::string(operation)},
                   {"Host", "127.0.0.1:13160"}};
    req.body = std::string(body);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char date[32];
    std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
    aws::SigningInput in;
    in.region = "us-east-1";
    in.service = "dynamodb";
    in.amz_date = date;
    aws::sign_request(req, {"brisk", "brisk", ""}, in);
    return nimbrel::dispatch(registry, ctx, req).status;
  }

  nimbrel::Registry registry;
  nimbrel::Database db{""};
  nimbrel::Context ctx{db};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  int status = world.call(kOperations[data[0] % std::size(kOperations)], body);
  if (status < 200 || status >= 500) std::abort();
  return 0;
}
