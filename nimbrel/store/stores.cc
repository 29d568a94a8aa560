#include "nimbrel/store/stores.h"

#include <fmt/format.h>

#include <set>
#include <string_view>
#include <vector>

namespace nimbrel {

namespace {

constexpr std::string_view kShared = "nimbrel.db";

std::string_view file_of(Store s) {
  switch (s) {
    case Store::kDynamoDb: return kShared;
    case Store::kS3: return "s3.db";
    case Store::kKms: return "kms.db";
    case Store::kSecrets: return "secretsmanager.db";
    case Store::kSqs: return "sqs.db";
    case Store::kSns: return "sns.db";
    case Store::kEvents: return "events.db";
    case Store::kCount: break;
  }
  throw std::logic_error("no such store");
}

std::string sql_quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  return out + quote;
}

std::vector<std::string> table_names(Database& db, std::string_view schema) {
  std::vector<std::string> names;
  db.read([&](Database& tx) {
    Statement st = tx.prepare(fmt::format(
        "SELECT name FROM {}.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
        schema));
    while (st.step()) names.push_back(st.text(0));
  });
  return names;
}

// Moves the tables `to` has and `from` still holds (as the shared file of
// an older nimbrel did) into `to`, rows and AUTOINCREMENT counters alike.
void move_tables(Database& from, Database& to) {
  std::set<std::string> held;
  for (auto& name : table_names(from, "main")) held.insert(std::move(name));
  std::vector<std::string> moving;
  for (auto& name : table_names(to, "main")) {
    if (held.count(name)) moving.push_back(std::move(name));
  }
  if (moving.empty()) return;
  to.exec(fmt::format("ATTACH DATABASE {} AS legacy", sql_quoted(from.path(), '\'')));
  to.transaction([&](Database& tx) {
    // Present on both sides only when the moving tables count with AUTOINCREMENT.
    bool counters = false;
    {
      Statement st = tx.prepare(
          "SELECT (SELECT 1 FROM main.sqlite_master WHERE name = 'sqlite_sequence') AND "
          "(SELECT 1 FROM legacy.sqlite_master WHERE name = 'sqlite_sequence')");
      counters = st.step() && st.integer(0) == 1;
    }
    for (const auto& name : moving) {
      std::string columns;
      {
        // Only the columns both sides have, by name.
        Statement st = tx.prepare(
            "SELECT a.name FROM pragma_table_info(?1, 'main') a "
            "JOIN pragma_table_info(?1, 'legacy') b ON a.name = b.name ORDER BY a.cid");
        st.bind(1, name);
        while (st.step()) columns += (columns.empty() ? "" : ", ") + sql_quoted(st.text(0), '"');
      }
      const std::string table = sql_quoted(name, '"');
      tx.exec(fmt::format("DELETE FROM main.{0}; INSERT INTO main.{0} ({1}) SELECT {1} FROM legacy.{0}",
                          table, columns));
      if (counters) {
        tx.prepare("DELETE FROM main.sqlite_sequence WHERE name = ?1").bind(1, name).run();
        tx.prepare(
              "INSERT INTO main.sqlite_sequence (name, seq) "
              "SELECT name, seq FROM legacy.sqlite_sequence WHERE name = ?1")
            .bind(1, name)
            .run();
      }
    }
  });
  to.exec("DETACH DATABASE legacy");
  from.transaction([&](Database& tx) {
    for (const auto& name : moving) tx.exec("DROP TABLE IF EXISTS " + sql_quoted(name, '"'));
  });
}

}  // namespace

Stores::Stores(const std::string& dir, const Registry& registry) {
  for (size_t i = 0; i < dbs_.size(); ++i) {
    // Only DynamoDB has lookups worth running side by side; the others keep
    // the in-memory database without memdb's size cap.
    const Store s = static_cast<Store>(i);
    dbs_[i] = std::make_unique<Database>(dir, file_of(s),
                                         s == Store::kDynamoDb ? Reads::kBeside : Reads::kOnWriter);
  }
  for (const auto& entry : registry.all()) {
    if (!entry->create_schema) continue;
    get(entry->store).transaction([&](Database& tx) { entry->create_schema(tx); });
  }
  if (dir.empty()) return;
  for (size_t i = 0; i < dbs_.size(); ++i) {
    if (static_cast<Store>(i) != Store::kDynamoDb) move_tables(get(Store::kDynamoDb), *dbs_[i]);
  }
}

void Stores::attach(Context& ctx) {
  for (size_t i = 0; i < dbs_.size(); ++i) ctx.stores[i] = dbs_[i].get();
}

}  // namespace nimbrel
