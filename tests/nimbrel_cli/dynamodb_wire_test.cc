// DynamoDB as its users meet it through the AWS CLI where a simulator could
// easily differ: the canonical text of numbers, the legacy KeyConditions,
// and the errors DynamoDB gives for requests it refuses.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "tests/nimbrel_cli/cli_test.h"

namespace tby::testing {
namespace {

Value s(const std::string& text) { return Value{{"S", text}}; }
Value n(const std::string& digits) { return Value{{"N", digits}}; }

class DynamoDbWire : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (IsSkipped()) return;
    table = unique("cli-wire-" +
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // pk HASH + sk RANGE (a number), with the global index by_g (g HASH).
    Value spec = Value::parse(R"j({"BillingMode": "PAY_PER_REQUEST",
      "AttributeDefinitions": [{"AttributeName": "pk", "AttributeType": "S"},
        {"AttributeName": "sk", "AttributeType": "N"}, {"AttributeName": "g", "AttributeType": "S"}],
      "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
      "GlobalSecondaryIndexes": [{"IndexName": "by_g", "Projection": {"ProjectionType": "ALL"},
        "KeySchema": [{"AttributeName": "g", "KeyType": "HASH"}]}]})j");
    spec["TableName"] = table;
    ok({"dynamodb", "create-table", "--cli-input-json", spec.dump()});
  }

  Value item(const std::string& pk, const std::string& sk) {
    return Value{{"pk", s(pk)}, {"sk", n(sk)}};
  }
  void put(const Value& it) {
    ok({"dynamodb", "put-item", "--table-name", table, "--item", it.dump()});
  }

  // Runs a command that DynamoDB refuses; checks the code and that the
  // message contains `message`.
  void refused_with(std::vector<std::string> args, const std::string& code,
                    const std::string& message) {
    std::string shown = fmt::format("aws {}", fmt::join(args, " "));
    CliResult r = refused(std::move(args), code);
    EXPECT_NE(r.err.find(message), std::string::npos) << shown << "\n" << r.err;
  }

  std::string table;
};

TEST_F(DynamoDbWire, NumbersComeBackInCanonicalForm) {
  Value written = item("c1", "1e1");
  const std::pair<const char*, std::string> numbers[] = {
      {"1e3", "1000"},     {"100.000", "100"}, {"-0", "0"},          {"123e-2", "1.23"},
      {"+007.50", "7.5"},  {".5", "0.5"},      {"-1.5E+3", "-1500"},
      {"1E-130", "0." + std::string(129, '0') + "1"},
      {"9.9999999999999999999999999999999999999E+125", std::string(38, '9') + std::string(88, '0')},
  };
  Value want = item("c1", "10");
  for (size_t i = 0; i < std::size(numbers); ++i) {
    written[fmt::format("v{}", i)] = n(numbers[i].first);
    want[fmt::format("v{}", i)] = n(numbers[i].second);
  }
  written["set"] = Value{{"NS", {"1.0", "2e0", "30"}}};
  want["set"] = Value{{"NS", {"1", "2", "30"}}};
  put(written);
  Value got = ok({"dynamodb", "get-item", "--table-name", table, "--key",
                  item("c1", "10.00").dump(), "--consistent-read"})["Item"];
  EXPECT_EQ(unordered(got), unordered(want));

  // Sets compare by value: "1" and "1.0" are one member.
  refused_with({"dynamodb", "put-item", "--table-name", table, "--item",
                Value{{"pk", s("c1")}, {"sk", n("2")}, {"set", {{"NS", {"1", "1.0"}}}}}.dump()},
               "ValidationException", "Input collection contains duplicates");
  // Arithmetic answers in canonical text too.
  Value sum = ok({"dynamodb", "update-item", "--table-name", table, "--key",
                  item("c1", "10").dump(), "--update-expression", "SET v0 = v0 + :d ADD #s :m",
                  "--expression-attribute-names", R"({"#s":"set"})",
                  "--expression-attribute-values", R"({":d":{"N":"0.500"},":m":{"NS":["40.0"]}})",
                  "--return-values", "UPDATED_NEW"})["Attributes"];
  EXPECT_EQ(sum["v0"], n("1000.5"));
  EXPECT_EQ(sum["set"]["NS"].size(), 4u) << sum;
  EXPECT_NE(sum["set"].dump().find("\"40\""), std::string::npos) << sum;

  const std::pair<const char*, const char*> beyond[] = {
      {"123456789012345678901234567890123456789", "38 digits"},
      {"1E+126", "Number overflow"},
      {"1E-131", "Number underflow"},
      {"12a", "cannot be converted to a numeric value"},
  };
  for (const auto& [text, message] : beyond) {
    refused_with({"dynamodb", "put-item", "--table-name", table, "--item",
                  Value{{"pk", s("c1")}, {"sk", n("3")}, {"v", n(text)}}.dump()},
                 "ValidationException", message);
  }
}

TEST_F(DynamoDbWire, QueryTakesTheLegacyKeyConditions) {
  for (const char* sk : {"1", "2", "3", "10"}) put(item("c1", sk));
  put(item("c2", "1"));
  auto sort_keys = [](const Value& reply) {
    std::vector<std::string> out;
    for (const auto& it : reply["Items"]) out.push_back(it["sk"]["N"]);
    return out;
  };
  const Value hash = {{"ComparisonOperator", "EQ"}, {"AttributeValueList", {s("c1")}}};
  struct Case {
    Value range;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {nullptr, {"1", "2", "3", "10"}},
      {{{"ComparisonOperator", "EQ"}, {"AttributeValueList", {n("2.0")}}}, {"2"}},
      {{{"ComparisonOperator", "LT"}, {"AttributeValueList", {n("3")}}}, {"1", "2"}},
      {{{"ComparisonOperator", "LE"}, {"AttributeValueList", {n("3")}}}, {"1", "2", "3"}},
      {{{"ComparisonOperator", "GT"}, {"AttributeValueList", {n("2")}}}, {"3", "10"}},
      {{{"ComparisonOperator", "GE"}, {"AttributeValueList", {n("3")}}}, {"3", "10"}},
      {{{"ComparisonOperator", "BETWEEN"}, {"AttributeValueList", {n("2"), n("1e1")}}},
       {"2", "3", "10"}},
  };
  for (const auto& c : cases) {
    Value conditions = {{"pk", hash}};
    if (!c.range.is_null()) conditions["sk"] = c.range;
    Value reply = ok({"dynamodb", "query", "--table-name", table, "--key-conditions",
                      conditions.dump()});
    EXPECT_EQ(sort_keys(reply), c.want) << conditions;
  }
  // begins_with on a string key, through the index.
  put(Value{{"pk", s("c3")}, {"sk", n("1")}, {"g", s("gx")}});
  refused_with({"dynamodb", "query", "--table-name", table, "--index-name", "by_g",
                "--key-conditions",
                R"({"g":{"ComparisonOperator":"BEGINS_WITH","AttributeValueList":[{"S":"g"}]}})"},
               "ValidationException", "Query key condition not supported");
  refused_with({"dynamodb", "query", "--table-name", table, "--key-conditions",
                Value{{"pk", hash}}.dump(), "--key-condition-expression", "pk = :p",
                "--expression-attribute-values", R"({":p":{"S":"c1"}})"},
               "ValidationException",
               "Can not use both expression and non-expression parameters in the same request");
  refused_with({"dynamodb", "query", "--table-name", table, "--key-conditions",
                Value{{"pk", hash}}.dump(), "--query-filter",
                R"({"x":{"ComparisonOperator":"NOT_NULL"}})"},
               "ValidationException", "QueryFilter");
  Value projected = ok({"dynamodb", "query", "--table-name", table, "--key-conditions",
                        Value{{"pk", {{"ComparisonOperator", "EQ"},
                                      {"AttributeValueList", {s("c2")}}}}}.dump(),
                        "--attributes-to-get", "sk"});
  EXPECT_EQ(projected["Items"], Value::parse(R"([{"sk":{"N":"1"}}])"));
}

TEST_F(DynamoDbWire, RefusalsCarryDynamoDbsCodeAndWords) {
  put(item("c1", "1"));
  const std::string q = R"({":p":{"S":"c1"}})";
  auto query_after = [&](const char* start) {
    return std::vector<std::string>{"query", "--table-name", table, "--key-condition-expression",
                                    "pk = :p", "--expression-attribute-values", q,
                                    "--no-paginate", "--exclusive-start-key", start};
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"query_missing_table",
       {"query", "--table-name", table + "-gone", "--key-condition-expression", "pk = :p",
        "--expression-attribute-values", q},
       "ResourceNotFoundException", "Requested resource not found"},
      {"scan_missing_table", {"scan", "--table-name", table + "-gone"}, "ResourceNotFoundException",
       "Requested resource not found"},
      {"query_missing_index",
       {"query", "--table-name", table, "--index-name", "by_none", "--key-condition-expression",
        "pk = :p", "--expression-attribute-values", q},
       "ValidationException", "The table does not have the specified index: by_none"},
      {"scan_missing_index", {"scan", "--table-name", table, "--index-name", "by_none"},
       "ValidationException", "The table does not have the specified index: by_none"},
      {"consistent_read_on_global_index",
       {"scan", "--table-name", table, "--index-name", "by_g", "--consistent-read"},
       "ValidationException", "Consistent reads are not supported on global secondary indexes"},
      {"start_key_wrong_name",
       query_after(R"({"pk":{"S":"c1"},"sq":{"N":"1"}})"),
       "ValidationException", "The provided starting key is invalid"},
      {"start_key_extra_attribute",
       query_after(R"({"pk":{"S":"c1"},"sk":{"N":"1"},"x":{"S":"1"}})"),
       "ValidationException", "The provided starting key is invalid"},
      {"start_key_other_partition",
       query_after(R"({"pk":{"S":"c9"},"sk":{"N":"1"}})"),
       "ValidationException", "The provided starting key is outside query boundaries"},
      {"syntax_error_at_the_end",
       {"query", "--table-name", table, "--key-condition-expression", "pk = :p AND",
        "--expression-attribute-values", q},
       "ValidationException",
       R"(Invalid KeyConditionExpression: Syntax error; token: "<EOF>", near: "AND")"},
      {"syntax_error_on_a_character",
       {"scan", "--table-name", table, "--filter-expression", "x @ :p",
        "--expression-attribute-values", q},
       "ValidationException", R"(Invalid FilterExpression: Syntax error; token: "@", near: "x @ :p")"},
      {"syntax_error_keyword_as_operand",
       {"update-item", "--table-name", table, "--key", item("c1", "1").dump(),
        "--update-expression", "SET x = :p, REMOVE", "--expression-attribute-values", q},
       "ValidationException", R"(Invalid UpdateExpression: Syntax error; token: "REMOVE", near: ", REMOVE")"},
      {"attribute_defined_twice",
       {"create-table", "--table-name", table + "-twice", "--billing-mode", "PAY_PER_REQUEST",
        "--attribute-definitions", "AttributeName=pk,AttributeType=S",
        "AttributeName=pk,AttributeType=S", "--key-schema", "AttributeName=pk,KeyType=HASH"},
       "ValidationException", "Attribute Name is duplicated: pk"},
      {"attribute_redefined",
       {"update-table", "--table-name", table, "--attribute-definitions",
        "AttributeName=g,AttributeType=N", "--global-secondary-index-updates",
        R"([{"Create":{"IndexName":"by_g2","KeySchema":[{"AttributeName":"g","KeyType":"HASH"}],)"
        R"("Projection":{"ProjectionType":"ALL"}}}])"},
       "ValidationException", "Cannot change the type of attribute g"},
      {"update_table_without_change", {"update-table", "--table-name", table},
       "ValidationException", "At least one of ProvisionedThroughput, BillingMode"},
      {"transaction_key_of_the_wrong_type",
       {"transact-write-items", "--transact-items",
        Value::array({{{"Put", {{"TableName", table}, {"Item", item("c1", "5")}}}},
                      {{"Put", {{"TableName", table}, {"Item", {{"pk", n("1")}, {"sk", n("6")}}}}}}})
            .dump()},
       "ValidationException", "Type mismatch for key pk"},
      {"legacy_expected",
       {"put-item", "--table-name", table, "--item", item("c1", "7").dump(), "--expected",
        R"({"pk":{"Exists":false}})"},
       "ValidationException", "Expected"},
      {"legacy_scan_filter",
       {"scan", "--table-name", table, "--scan-filter", R"({"x":{"ComparisonOperator":"NULL"}})"},
       "ValidationException", "ScanFilter"},
      {"legacy_attribute_updates",
       {"update-item", "--table-name", table, "--key", item("c1", "1").dump(),
        "--attribute-updates", R"({"x":{"Action":"PUT","Value":{"S":"y"}}})"},
       "ValidationException", "AttributeUpdates"},
      {"legacy_conditional_operator",
       {"scan", "--table-name", table, "--conditional-operator", "OR"}, "ValidationException",
       "ConditionalOperator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"dynamodb"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    refused_with(args, c.code, c.message);
  }
  // Nothing of the refused writes reached the table.
  Value all = ok({"dynamodb", "scan", "--table-name", table, "--consistent-read"});
  EXPECT_EQ(all["Count"], 1) << all;
}

TEST_F(DynamoDbWire, TransactionsStopAtFourMegabytes) {
  // Eleven items of 390 000 bytes each: more than 4 MB together.
  auto request = [&](int items) {
    Value actions = Value::array();
    for (int i = 0; i < items; ++i) {
      Value it = item("big", std::to_string(i));
      it["v"] = s(std::string(390 * 1000, 'x'));
      actions.push_back({{"Put", {{"TableName", table}, {"Item", it}}}});
    }
    return "file://" + cli_->write_file("transact.json", actions.dump());
  };
  refused_with({"dynamodb", "transact-write-items", "--transact-items", request(11)},
               "ValidationException", "Transaction payload size cannot exceed 4MB");
  EXPECT_EQ(ok({"dynamodb", "scan", "--table-name", table, "--select", "COUNT"})["Count"], 0);
  ok({"dynamodb", "transact-write-items", "--transact-items", request(10)});
  EXPECT_EQ(ok({"dynamodb", "scan", "--table-name", table, "--select", "COUNT"})["Count"], 10);
}

// Seconds since the epoch of the CLI's ISO 8601 time ("2024-05-01T10:11:12.345000+00:00").
double epoch_seconds(const std::string& iso) {
  std::tm tm{};
  double fraction = 0;
  int consumed = 0;
  if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return -1;
  }
  if (iso[static_cast<size_t>(consumed)] == '.') fraction = std::stod("0" + iso.substr(static_cast<size_t>(consumed)));
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) + fraction;
}

double now_seconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

TEST_F(DynamoDbWire, CreationTimeKeepsItsFractionOfASecond) {
  // Whole seconds would fall before the call started (but for a call that
  // begins right at a second); the time the service gives lies within it.
  std::string other = table + "-time";
  double before = now_seconds();
  Value made = ok({"dynamodb", "create-table", "--table-name", other, "--billing-mode",
                   "PAY_PER_REQUEST", "--attribute-definitions", "AttributeName=pk,AttributeType=S",
                   "--key-schema", "AttributeName=pk,KeyType=HASH"})["TableDescription"];
  double after = now_seconds();
  double created_at = epoch_seconds(made["CreationDateTime"].get<std::string>());
  EXPECT_GE(created_at, before - 0.002) << made["CreationDateTime"];
  EXPECT_LE(created_at, after + 0.002) << made["CreationDateTime"];
  Value described = ok({"dynamodb", "describe-table", "--table-name", other})["Table"];
  EXPECT_EQ(described["CreationDateTime"], made["CreationDateTime"]);
}

}  // namespace
}  // namespace tby::testing
