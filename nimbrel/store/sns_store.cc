#include "nimbrel/store/sns_store.h"

namespace nimbrel::sns {

void create_schema(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS sns_topics ("
      " region TEXT NOT NULL, name TEXT NOT NULL, arn TEXT NOT NULL, attributes TEXT NOT NULL,"
      " created_ms INTEGER NOT NULL, PRIMARY KEY (region, name));"
      "CREATE INDEX IF NOT EXISTS sns_topics_arn ON sns_topics (region, arn);"
      "CREATE TABLE IF NOT EXISTS sns_messages ("
      " seq INTEGER PRIMARY KEY AUTOINCREMENT, region TEXT NOT NULL, topic_arn TEXT NOT NULL,"
      " message_id TEXT NOT NULL, message TEXT NOT NULL, subject TEXT,"
      " structure TEXT, attributes TEXT NOT NULL, group_id TEXT NOT NULL DEFAULT '',"
      " dedup_id TEXT NOT NULL DEFAULT '', sequence TEXT NOT NULL DEFAULT '',"
      " sent_ms INTEGER NOT NULL);");
}

std::optional<StoredTopic> find_stored_topic(Database& db, std::string_view region,
                                             std::string_view arn) {
  auto st = db.prepare("SELECT name, attributes FROM sns_topics WHERE region = ?1 AND arn = ?2");
  st.bind(1, region).bind(2, arn);
  if (!st.step()) return std::nullopt;
  return StoredTopic{st.text(0), st.text(1)};
}

void insert_topic(Database& db, std::string_view region, std::string_view name,
                  std::string_view arn, std::string_view attributes, int64_t created_ms) {
  db.prepare(
        "INSERT INTO sns_topics (region, name, arn, attributes, created_ms)"
        " VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind(1, region)
      .bind(2, name)
      .bind(3, arn)
      .bind(4, attributes)
      .bind(5, created_ms)
      .run();
}

void remove_topic(Database& db, std::string_view region, std::string_view arn) {
  db.prepare("DELETE FROM sns_topics WHERE region = ?1 AND arn = ?2")
      .bind(1, region)
      .bind(2, arn)
      .run();
}

std::vector<std::pair<std::string, std::string>> topics_after(Database& db,
                                                              std::string_view region,
                                                              std::string_view after,
                                                              int64_t count) {
  auto st = db.prepare(
      "SELECT name, arn FROM sns_topics WHERE region = ?1 AND name > ?2 ORDER BY name LIMIT ?3");
  st.bind(1, region).bind(2, after).bind(3, count);
  std::vector<std::pair<std::string, std::string>> topics;
  while (st.step()) topics.emplace_back(st.text(0), st.text(1));
  return topics;
}

std::optional<std::pair<std::string, std::string>> recent_duplicate(Database& db,
                                                                    std::string_view region,
                                                                    std::string_view topic_arn,
                                                                    std::string_view dedup_id,
                                                                    int64_t since_ms) {
  auto st = db.prepare(
      "SELECT message_id, sequence FROM sns_messages WHERE region = ?1 AND topic_arn = ?2"
      " AND dedup_id = ?3 AND sent_ms > ?4 ORDER BY seq DESC LIMIT 1");
  st.bind(1, region).bind(2, topic_arn).bind(3, dedup_id).bind(4, since_ms);
  if (!st.step()) return std::nullopt;
  return std::make_pair(st.text(0), st.text(1));
}

int64_t insert_message(Database& db, const MessageRow& row) {
  auto insert = db.prepare(
      "INSERT INTO sns_messages (region, topic_arn, message_id, message, subject, structure,"
      " attributes, group_id, dedup_id, sent_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "?10)");
  insert.bind(1, row.region).bind(2, row.topic_arn).bind(3, row.message_id).bind(4, row.message);
  row.subject ? insert.bind(5, *row.subject) : insert.bind_null(5);
  row.structure ? insert.bind(6, *row.structure) : insert.bind_null(6);
  insert.bind(7, row.attributes)
      .bind(8, row.group_id)
      .bind(9, row.dedup_id)
      .bind(10, row.sent_ms)
      .run();
  return db.last_insert_rowid();
}

void set_sequence(Database& db, int64_t seq, std::string_view sequence) {
  db.prepare("UPDATE sns_messages SET sequence = ?2 WHERE seq = ?1")
      .bind(1, seq)
      .bind(2, sequence)
      .run();
}

std::vector<MessageRow> published_messages(Database& db, std::string_view topic_arn) {
  auto st = db.prepare(
      "SELECT region, topic_arn, message_id, message, subject, structure, attributes, group_id,"
      " dedup_id, sent_ms FROM sns_messages WHERE (?1 = '' OR topic_arn = ?1) ORDER BY seq");
  st.bind(1, topic_arn);
  std::vector<MessageRow> rows;
  while (st.step()) {
    MessageRow m{.region = st.text(0),
                 .topic_arn = st.text(1),
                 .message_id = st.text(2),
                 .message = st.text(3),
                 .subject = std::nullopt,
                 .structure = std::nullopt,
                 .attributes = st.text(6),
                 .group_id = st.text(7),
                 .dedup_id = st.text(8),
                 .sent_ms = st.integer(9)};
    if (!st.is_null(4)) m.subject = st.text(4);
    if (!st.is_null(5)) m.structure = st.text(5);
    rows.push_back(std::move(m));
  }
  return rows;
}

}  // namespace nimbrel::sns
