#include "nimbrel/store/sqs_store.h"

namespace nimbrel::sqs {

void create_schema(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS sqs_queues ("
      " region TEXT NOT NULL, name TEXT NOT NULL, attributes TEXT NOT NULL,"
      " created_ms INTEGER NOT NULL, modified_ms INTEGER NOT NULL,"
      " PRIMARY KEY (region, name));"
      "CREATE TABLE IF NOT EXISTS sqs_messages ("
      " seq INTEGER PRIMARY KEY AUTOINCREMENT, region TEXT NOT NULL, queue TEXT NOT NULL,"
      " message_id TEXT NOT NULL, body TEXT NOT NULL, attributes TEXT NOT NULL,"
      " md5_body TEXT NOT NULL, md5_attributes TEXT NOT NULL, sent_ms INTEGER NOT NULL,"
      " visible_ms INTEGER NOT NULL, receive_count INTEGER NOT NULL DEFAULT 0,"
      " first_receive_ms INTEGER NOT NULL DEFAULT 0, receipt TEXT NOT NULL DEFAULT '',"
      " group_id TEXT NOT NULL DEFAULT '', dedup_id TEXT NOT NULL DEFAULT '',"
      " sequence TEXT NOT NULL DEFAULT '');"
      "CREATE INDEX IF NOT EXISTS sqs_messages_queue ON sqs_messages (region, queue, seq);"
      "CREATE TABLE IF NOT EXISTS sqs_dedup ("
      " region TEXT NOT NULL, queue TEXT NOT NULL, dedup_key TEXT NOT NULL,"
      " message_id TEXT NOT NULL, sequence TEXT NOT NULL, expires_ms INTEGER NOT NULL,"
      " PRIMARY KEY (region, queue, dedup_key));");
}

std::optional<StoredQueue> find_stored_queue(Database& db, std::string_view region,
                                             std::string_view name) {
  auto st = db.prepare(
      "SELECT attributes, created_ms, modified_ms FROM sqs_queues WHERE region = ?1 AND name = ?2");
  st.bind(1, region).bind(2, name);
  if (!st.step()) return std::nullopt;
  return StoredQueue{st.text(0), st.integer(1), st.integer(2)};
}

void insert_queue(Database& db, std::string_view region, std::string_view name,
                  std::string_view attributes, int64_t now_ms) {
  db.prepare(
        "INSERT INTO sqs_queues (region, name, attributes, created_ms, modified_ms)"
        " VALUES (?1, ?2, ?3, ?4, ?4)")
      .bind(1, region)
      .bind(2, name)
      .bind(3, attributes)
      .bind(4, now_ms)
      .run();
}

void update_queue_attributes(Database& db, std::string_view region, std::string_view name,
                             std::string_view attributes, int64_t now_ms) {
  db.prepare(
        "UPDATE sqs_queues SET attributes = ?3, modified_ms = ?4 WHERE region = ?1 AND name = ?2")
      .bind(1, region)
      .bind(2, name)
      .bind(3, attributes)
      .bind(4, now_ms)
      .run();
}

std::vector<std::string> queue_names_after(Database& db, std::string_view region,
                                           std::string_view prefix, std::string_view after,
                                           int64_t count) {
  auto st = db.prepare(
      "SELECT name FROM sqs_queues WHERE region = ?1 AND substr(name, 1, length(?2)) = ?2"
      " AND name > ?3 ORDER BY name LIMIT ?4");
  st.bind(1, region).bind(2, prefix).bind(3, after).bind(4, count);
  std::vector<std::string> names;
  while (st.step()) names.push_back(st.text(0));
  return names;
}

void remove_queue(Database& db, std::string_view region, std::string_view name) {
  for (const char* sql : {"DELETE FROM sqs_queues WHERE region = ?1 AND name = ?2",
                          "DELETE FROM sqs_messages WHERE region = ?1 AND queue = ?2",
                          "DELETE FROM sqs_dedup WHERE region = ?1 AND queue = ?2"}) {
    db.prepare(sql).bind(1, region).bind(2, name).run();
  }
}

int64_t count_messages(Database& db, std::string_view region, std::string_view queue,
                       MessageState state, int64_t now_ms) {
  const char* sql = nullptr;
  switch (state) {
    case MessageState::kVisible:
      sql = "SELECT count(*) FROM sqs_messages WHERE region = ?1 AND queue = ?2"
            " AND visible_ms <= ?3";
      break;
    case MessageState::kInFlight:
      sql = "SELECT count(*) FROM sqs_messages WHERE region = ?1 AND queue = ?2"
            " AND visible_ms > ?3 AND receive_count > 0";
      break;
    case MessageState::kDelayed:
      sql = "SELECT count(*) FROM sqs_messages WHERE region = ?1 AND queue = ?2"
            " AND visible_ms > ?3 AND receive_count = 0";
      break;
  }
  auto st = db.prepare(sql);
  st.bind(1, region).bind(2, queue).bind(3, now_ms);
  st.step();
  return st.integer(0);
}

void drop_messages_sent_before(Database& db, std::string_view region, std::string_view queue,
                               int64_t before_ms) {
  db.prepare("DELETE FROM sqs_messages WHERE region = ?1 AND queue = ?2 AND sent_ms < ?3")
      .bind(1, region)
      .bind(2, queue)
      .bind(3, before_ms)
      .run();
}

std::vector<std::string> groups_in_flight(Database& db, std::string_view region,
                                          std::string_view queue, int64_t now_ms) {
  auto st = db.prepare(
      "SELECT DISTINCT group_id FROM sqs_messages WHERE region = ?1 AND queue = ?2"
      " AND visible_ms > ?3 AND receive_count > 0");
  st.bind(1, region).bind(2, queue).bind(3, now_ms);
  std::vector<std::string> groups;
  while (st.step()) groups.push_back(st.text(0));
  return groups;
}

std::vector<Received> visible_messages(Database& db, std::string_view region,
                                       std::string_view queue, int64_t now_ms, int64_t count) {
  auto st = db.prepare(
      "SELECT seq, message_id, body, attributes, md5_body, group_id, dedup_id, sequence,"
      " sent_ms, receive_count, first_receive_ms FROM sqs_messages"
      " WHERE region = ?1 AND queue = ?2 AND visible_ms <= ?3 ORDER BY seq LIMIT ?4");
  st.bind(1, region).bind(2, queue).bind(3, now_ms).bind(4, count);
  std::vector<Received> messages;
  while (st.step()) {
    messages.push_back(Received{st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4),
                                st.text(5), st.text(6), st.text(7), st.integer(8), st.integer(9),
                                st.integer(10)});
  }
  return messages;
}

void mark_received(Database& db, int64_t seq, int64_t receive_count, int64_t first_receive_ms,
                   int64_t visible_ms, std::string_view receipt) {
  db.prepare(
        "UPDATE sqs_messages SET receive_count = ?2, first_receive_ms = ?3,"
        " visible_ms = ?4, receipt = ?5 WHERE seq = ?1")
      .bind(1, seq)
      .bind(2, receive_count)
      .bind(3, first_receive_ms)
      .bind(4, visible_ms)
      .bind(5, receipt)
      .run();
}

void move_message(Database& db, int64_t seq, std::string_view queue, int64_t now_ms) {
  db.prepare(
        "UPDATE sqs_messages SET queue = ?2, visible_ms = ?3, receive_count = 0,"
        " first_receive_ms = 0, receipt = '' WHERE seq = ?1")
      .bind(1, seq)
      .bind(2, queue)
      .bind(3, now_ms)
      .run();
}

int64_t insert_message(Database& db, const NewMessage& m) {
  db.prepare(
        "INSERT INTO sqs_messages (region, queue, message_id, body, attributes, md5_body,"
        " md5_attributes, sent_ms, visible_ms, group_id, dedup_id)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
      .bind(1, m.region)
      .bind(2, m.queue)
      .bind(3, m.message_id)
      .bind(4, m.body)
      .bind(5, m.attributes)
      .bind(6, m.md5_body)
      .bind(7, m.md5_attributes)
      .bind(8, m.sent_ms)
      .bind(9, m.visible_ms)
      .bind(10, m.group_id)
      .bind(11, m.dedup_id)
      .run();
  return db.last_insert_rowid();
}

void set_sequence(Database& db, int64_t seq, std::string_view sequence) {
  db.prepare("UPDATE sqs_messages SET sequence = ?2 WHERE seq = ?1")
      .bind(1, seq)
      .bind(2, sequence)
      .run();
}

std::optional<std::pair<int64_t, int64_t>> find_by_receipt(Database& db, std::string_view region,
                                                           std::string_view queue,
                                                           std::string_view receipt) {
  auto st = db.prepare(
      "SELECT seq, visible_ms FROM sqs_messages WHERE region = ?1 AND queue = ?2"
      " AND receipt = ?3");
  st.bind(1, region).bind(2, queue).bind(3, receipt);
  if (!st.step()) return std::nullopt;
  return std::make_pair(st.integer(0), st.integer(1));
}

void remove_by_receipt(Database& db, std::string_view region, std::string_view queue,
                       std::string_view receipt) {
  db.prepare("DELETE FROM sqs_messages WHERE region = ?1 AND queue = ?2 AND receipt = ?3")
      .bind(1, region)
      .bind(2, queue)
      .bind(3, receipt)
      .run();
}

void set_visible(Database& db, int64_t seq, int64_t visible_ms) {
  db.prepare("UPDATE sqs_messages SET visible_ms = ?2 WHERE seq = ?1")
      .bind(1, seq)
      .bind(2, visible_ms)
      .run();
}

void purge_messages(Database& db, std::string_view region, std::string_view queue) {
  db.prepare("DELETE FROM sqs_messages WHERE region = ?1 AND queue = ?2")
      .bind(1, region)
      .bind(2, queue)
      .run();
}

void drop_expired_dedup(Database& db, std::string_view region, std::string_view queue,
                        int64_t now_ms) {
  db.prepare("DELETE FROM sqs_dedup WHERE region = ?1 AND queue = ?2 AND expires_ms <= ?3")
      .bind(1, region)
      .bind(2, queue)
      .bind(3, now_ms)
      .run();
}

std::optional<std::pair<std::string, std::string>> find_dedup(Database& db,
                                                              std::string_view region,
                                                              std::string_view queue,
                                                              std::string_view dedup_key) {
  auto st = db.prepare(
      "SELECT message_id, sequence FROM sqs_dedup WHERE region = ?1 AND queue = ?2"
      " AND dedup_key = ?3");
  st.bind(1, region).bind(2, queue).bind(3, dedup_key);
  if (!st.step()) return std::nullopt;
  return std::make_pair(st.text(0), st.text(1));
}

void insert_dedup(Database& db, std::string_view region, std::string_view queue,
                  std::string_view dedup_key, std::string_view message_id,
                  std::string_view sequence, int64_t expires_ms) {
  db.prepare(
        "INSERT INTO sqs_dedup (region, queue, dedup_key, message_id, sequence,"
        " expires_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, region)
      .bind(2, queue)
      .bind(3, dedup_key)
      .bind(4, message_id)
      .bind(5, sequence)
      .bind(6, expires_ms)
      .run();
}

}  // namespace nimbrel::sqs
