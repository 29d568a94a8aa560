// SQS's storage: queues, their messages and the deduplication ids of FIFO
// queues, per region.
//
// Layout:
//   sqs_queues(region, name, attributes (a JSON object text), created_ms,
//     modified_ms), primary key (region, name)
//   sqs_messages(seq autoincrement, region, queue, message_id, body,
//     attributes, md5_body, md5_attributes, sent_ms, visible_ms,
//     receive_count, first_receive_ms, receipt ("" until received),
//     group_id, dedup_id, sequence ("" unless FIFO)), index (region, queue,
//     seq)
//   sqs_dedup(region, queue, dedup_key, message_id, sequence, expires_ms),
//     primary key (region, queue, dedup_key)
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

namespace nimbrel::sqs {

// One queue as stored (its region and name aside).
struct StoredQueue {
  std::string attributes;
  int64_t created_ms = 0;
  int64_t modified_ms = 0;
};

// A message as a receive reads it.
struct Received {
  int64_t seq;
  std::string message_id, body, attributes, md5_body, group_id, dedup_id, sequence;
  int64_t sent_ms, receive_count, first_receive_ms;
};

// A message as a send writes it.
struct NewMessage {
  std::string region;
  std::string queue;
  std::string message_id;
  std::string body;
  std::string attributes;
  std::string md5_body;
  std::string md5_attributes;
  int64_t sent_ms = 0;
  int64_t visible_ms = 0;
  std::string group_id;
  std::string dedup_id;
};

// Which messages count_messages counts, at a moment `now`.
enum class MessageState {
  kVisible,   // visible_ms <= now
  kInFlight,  // visible_ms > now, received at least once
  kDelayed,   // visible_ms > now, never received
};

// Creates the sqs_queues, sqs_messages and sqs_dedup tables when missing.
void create_schema(Database& db);

std::optional<StoredQueue> find_stored_queue(Database& db, std::string_view region,
                                             std::string_view name);
// Adds a queue created and modified at `now_ms`.
void insert_queue(Database& db, std::string_view region, std::string_view name,
                  std::string_view attributes, int64_t now_ms);
void update_queue_attributes(Database& db, std::string_view region, std::string_view name,
                             std::string_view attributes, int64_t now_ms);
// Up to `count` names of the region's queues that start with `prefix` and
// come after `after`, in name order.
std::vector<std::string> queue_names_after(Database& db, std::string_view region,
                                           std::string_view prefix, std::string_view after,
                                           int64_t count);
// Removes the queue with its messages and deduplication ids.
void remove_queue(Database& db, std::string_view region, std::string_view name);

int64_t count_messages(Database& db, std::string_view region, std::string_view queue,
                       MessageState state, int64_t now_ms);
// Removes the queue's messages sent before `before_ms`.
void drop_messages_sent_before(Database& db, std::string_view region, std::string_view queue,
                               int64_t before_ms);
// The groups with a message in flight at `now_ms`.
std::vector<std::string> groups_in_flight(Database& db, std::string_view region,
                                          std::string_view queue, int64_t now_ms);
// Up to `count` messages visible at `now_ms`, oldest first.
std::vector<Received> visible_messages(Database& db, std::string_view region,
                                       std::string_view queue, int64_t now_ms, int64_t count);
// Records a receive of message `seq`.
void mark_received(Database& db, int64_t seq, int64_t receive_count, int64_t first_receive_ms,
                   int64_t visible_ms, std::string_view receipt);
// Moves message `seq`, as never received, to `queue`, visible at `now_ms`.
void move_message(Database& db, int64_t seq, std::string_view queue, int64_t now_ms);
// Adds a message; returns its seq.
int64_t insert_message(Database& db, const NewMessage& message);
void set_sequence(Database& db, int64_t seq, std::string_view sequence);
// The (seq, visible_ms) of the message whose latest receipt is `receipt`.
std::optional<std::pair<int64_t, int64_t>> find_by_receipt(Database& db, std::string_view region,
                                                           std::string_view queue,
                                                           std::string_view receipt);
void remove_by_receipt(Database& db, std::string_view region, std::string_view queue,
                       std::string_view receipt);
void set_visible(Database& db, int64_t seq, int64_t visible_ms);
// Removes every message of the queue.
void purge_messages(Database& db, std::string_view region, std::string_view queue);

// Removes the queue's deduplication ids expired at `now_ms`.
void drop_expired_dedup(Database& db, std::string_view region, std::string_view queue,
                        int64_t now_ms);
// The (message id, sequence) kept under a deduplication key, or nullopt.
std::optional<std::pair<std::string, std::string>> find_dedup(Database& db,
                                                              std::string_view region,
                                                              std::string_view queue,
                                                              std::string_view dedup_key);
void insert_dedup(Database& db, std::string_view region, std::string_view queue,
                  std::string_view dedup_key, std::string_view message_id,
                  std::string_view sequence, int64_t expires_ms);

}  // namespace nimbrel::sqs
