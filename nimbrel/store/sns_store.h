// SNS's storage: topics and the messages published to them, per region.
//
// Layout:
//   sns_topics(region, name, arn, attributes (a JSON object text),
//     created_ms), primary key (region, name), index (region, arn)
//   sns_messages(seq autoincrement, region, topic_arn, message_id, message,
//     subject (null when not given), structure (null when not given),
//     attributes (a JSON object text), group_id, dedup_id, sequence
//     ("" until set), sent_ms)
//
// Every function here REQUIRES: called inside db.transaction(...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nimbrel/store/db.h"

namespace nimbrel::sns {

// One topic as stored (its region and ARN aside).
struct StoredTopic {
  std::string name;
  std::string attributes;
};

// One published message.
struct MessageRow {
  std::string region;
  std::string topic_arn;
  std::string message_id;
  std::string message;
  std::optional<std::string> subject;
  std::optional<std::string> structure;
  std::string attributes;
  std::string group_id;
  std::string dedup_id;
  int64_t sent_ms = 0;
};

// Creates the sns_topics and sns_messages tables when missing.
void create_schema(Database& db);

std::optional<StoredTopic> find_stored_topic(Database& db, std::string_view region,
                                             std::string_view arn);
void insert_topic(Database& db, std::string_view region, std::string_view name,
                  std::string_view arn, std::string_view attributes, int64_t created_ms);
// Removes a topic; nothing happens when there is none.
void remove_topic(Database& db, std::string_view region, std::string_view arn);
// Up to `count` (name, arn) pairs of the region's topics named after
// `after`, in name order.
std::vector<std::pair<std::string, std::string>> topics_after(Database& db,
                                                              std::string_view region,
                                                              std::string_view after,
                                                              int64_t count);

// The (message id, sequence) of the newest message of the topic with this
// deduplication id sent after `since_ms`, or nullopt.
std::optional<std::pair<std::string, std::string>> recent_duplicate(Database& db,
                                                                    std::string_view region,
                                                                    std::string_view topic_arn,
                                                                    std::string_view dedup_id,
                                                                    int64_t since_ms);
// Adds a message; returns its seq.
int64_t insert_message(Database& db, const MessageRow& row);
void set_sequence(Database& db, int64_t seq, std::string_view sequence);
// Every message of the topic (of every topic for ""), oldest first.
std::vector<MessageRow> published_messages(Database& db, std::string_view topic_arn);

}  // namespace nimbrel::sns
