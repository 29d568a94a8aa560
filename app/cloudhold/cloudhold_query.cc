// The corp queries of the store: query_corp with its filter and projection,
// query_gsi, and the paginated Query with the transaction overlay behind them.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/cloudhold/cloudhold_internal.h"
#include "app/cloudhold/cloudhold_read_ahead.h"
#include "app/rowshape/rowshape.h"
#include "platform/errors/errors.h"
#include "platform/value/value_helpers.h"

namespace tby::cloudhold {
namespace {

bool is_key_field(std::string_view field) { return field == "corp_id" || field == "sk"; }

// The filter values DynamoDB's "=" and the in-memory comparison agree on.
void check_where(const Value& where) {
  if (!where.is_object()) throw WrongType("invalid_filter");
  for (const auto& [field, want] : where.items()) {
    if (!want.is_string() && !want.is_number() && !want.is_boolean()) {
      throw WrongType("invalid_filter");
    }
  }
}

// The in-memory form of DynamoDB's "=": the same kind, numbers by value.
bool row_matches(const Value& row, const Value& where) {
  for (const auto& [field, want] : where.items()) {
    auto it = row.find(field);
    if (it == row.end()) return false;
    const Value& have = *it;
    const bool same_kind = (have.is_string() && want.is_string()) ||
                           (have.is_number() && want.is_number()) ||
                           (have.is_boolean() && want.is_boolean());
    if (!same_kind || have != want) return false;
  }
  return true;
}

// The row cut to `fields`, in their order.
Value cut(const Value& row, const std::vector<std::string>& fields) {
  Value out = Value::object();
  for (const std::string& field : fields) {
    auto it = row.find(field);
    if (it != row.end()) out[field] = *it;
  }
  return out;
}

// The Query members of a corp query: the key condition, the filter on every
// field but the keys, and a projection of the named fields plus those the
// overlay and the in-memory key filter need.
Value corp_query_base(std::string_view corp_id, const CorpQuery& q) {
  Value base = {{"KeyConditionExpression", "corp_id = :c"},
                {"ExpressionAttributeValues", {{":c", {{"S", corp_id}}}}}};
  Value names = Value::object();
  std::string filter;
  int n = 0;
  for (const auto& [field, want] : q.where.items()) {
    if (is_key_field(field)) continue;
    const std::string name = fmt::format("#w{}", n);
    const std::string value = fmt::format(":w{}", n);
    ++n;
    names[name] = field;
    base["ExpressionAttributeValues"][value] = rowshape::to_attr(want);
    filter += fmt::format("{}{} = {}", filter.empty() ? "" : " AND ", name, value);
  }
  if (!filter.empty()) base["FilterExpression"] = filter;
  if (!q.fields.empty()) {
    std::set<std::string> wanted(q.fields.begin(), q.fields.end());
    wanted.insert("sk");
    for (const auto& [field, want] : q.where.items()) wanted.insert(field);
    std::string projection;
    int p = 0;
    for (const std::string& field : wanted) {
      const std::string name = fmt::format("#p{}", p++);
      names[name] = field;
      projection += fmt::format("{}{}", projection.empty() ? "" : ", ", name);
    }
    base["ProjectionExpression"] = projection;
  }
  if (!names.empty()) base["ExpressionAttributeNames"] = std::move(names);
  return base;
}

// The options of a corp query, the same for one asked ahead and its answer.
detail::QueryOptions corp_query_options(const CorpQuery& q) {
  detail::QueryOptions opts;
  opts.skip_audit_head = true;
  opts.consistent = q.consistent;
  return opts;
}

// The first page's request of a query: its members, the table and how it
// reads.
Value first_request(const std::string& physical, const Value& query_base,
                    const detail::QueryOptions& opts, bool in_tx) {
  Value request = query_base.is_object() ? query_base : Value::object();
  request["TableName"] = physical;
  if (!opts.index_name.empty()) {
    request["IndexName"] = opts.index_name;
  } else if (opts.consistent || in_tx) {
    request["ConsistentRead"] = true;
  }
  return request;
}

// Threads that run queries ahead for the transactions of every thread. They
// live as long as the process, so that each keeps its connections.
class AheadPool {
 public:
  using Task = std::packaged_task<std::vector<Value>()>;

  ~AheadPool() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // The answer to come, or none when every thread is busy (the caller then
  // runs the query itself rather than queue behind other transactions).
  std::optional<std::future<std::vector<Value>>> try_run(std::function<std::vector<Value>()> fn) {
    Task task(std::move(fn));
    std::future<std::vector<Value>> answer = task.get_future();
    {
      std::lock_guard guard(mutex_);
      if (idle_ == 0) {
        if (threads_.size() >= kThreads) return std::nullopt;
        threads_.emplace_back([this] { serve(); });
        ++idle_;
      }
      --idle_;
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
    return answer;
  }

 private:
  static constexpr std::size_t kThreads = 4;

  void serve() {
    std::unique_lock guard(mutex_);
    for (;;) {
      ready_.wait(guard, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      guard.unlock();
      task();
      guard.lock();
      ++idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads neither running nor promised a task
  bool stopping_ = false;
};

AheadPool& ahead_pool() {
  static AheadPool pool;
  return pool;
}

// The key of a query's answer kept in a transaction.
std::string answer_key(const Value& first, bool skip_head) {
  return first.dump() + (skip_head ? " without head" : "");
}

// The rows of every page, as the service answers them; the chain's head row
// left out when asked.
std::vector<Value> fetch_rows(const std::shared_ptr<aws::DynamoDb>& client, const Value& first,
                              bool skip_head) {
  std::vector<Value> rows;
  Value start_key;
  while (true) {
    Value request = first;
    if (start_key.is_object() && !start_key.empty()) request["ExclusiveStartKey"] = start_key;
    Value reply = with_mapping("sim_unavailable", [&] { return client->query(request); });
    if (reply.is_object() && reply.contains("Items") && reply["Items"].is_array()) {
      for (const Value& item : reply["Items"]) {
        Value row = rowshape::to_plain(item);
        if (skip_head && row.is_object()) {
          auto sk = row.find("sk");
          if (sk != row.end() && sk->is_string() &&
              sk->get_ref<const std::string&>() == rowshape::AUDIT_HEAD_SK) {
            continue;
          }
        }
        rows.push_back(std::move(row));
      }
    }
    start_key = reply.is_object() ? reply.value("LastEvaluatedKey", Value()) : Value();
    if (!start_key.is_object() || start_key.empty()) break;
  }
  return rows;
}

}  // namespace

namespace detail {

std::string field_text(const Value* value) {
  if (value == nullptr || !truthy(*value)) return "";
  if (value->is_string()) return value->get<std::string>();
  return text_form(*value);
}

// Whether a query of `physical` leaves the audit head row out of its answer.
bool skips_audit_head(std::string_view physical, const QueryOptions& opts) {
  return opts.skip_audit_head && physical == table_name("audit_logs");
}

std::vector<Value> run_ddb_query(std::string_view table, std::string_view corp_id,
                                 const Value& query_base, const QueryOptions& opts) {
  ensure_ready();
  const std::string physical = table_name(table);
  const bool skip_head = skips_audit_head(physical, opts);
  auto client = with_mapping("sim_unavailable", [] { return ddb(); });
  TxState* tx = current_tx();
  const Value first = first_request(physical, query_base, opts, tx != nullptr);
  std::vector<Value> rows;
  bool answered = false;
  // Only a transaction that asked ahead holds answers; the others skip the
  // key, which writes the whole request out.
  if (tx != nullptr && !tx->query_answers.empty()) {
    auto ahead = tx->query_answers.find(answer_key(first, skip_head));
    if (ahead != tx->query_answers.end()) {
      rows = std::move(ahead->second);
      tx->query_answers.erase(ahead);
      answered = true;
    }
  }
  if (!answered) rows = fetch_rows(client, first, skip_head);
  // The rows of an index that share its key come in no order DynamoDB
  // promises; callers get the table's own (ascending sk) among them.
  if (!opts.index_name.empty()) {
    auto sk_of = [](const Value& row) {
      return row.is_object() ? row.value("sk", std::string()) : std::string();
    };
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Value& a, const Value& b) { return sk_of(a) < sk_of(b); });
  }

  if (tx == nullptr) return rows;

  InsertionMap<std::string, Value> by_sk;
  std::vector<Value> unkeyed;  // rows without a text sk cannot be overlaid
  for (Value& row : rows) {
    const Value* sk = row.is_object() && row.contains("sk") ? &row["sk"] : nullptr;
    if (sk != nullptr && sk->is_string()) {
      by_sk.assign(sk->get<std::string>(), std::move(row));
    } else {
      unkeyed.push_back(std::move(row));
    }
  }
  std::set<std::string> removed;
  std::vector<std::pair<StageKey, const Value*>> added;  // staged puts of keys not answered
  for (const auto& [key, op] : tx->staged) {
    if (key.table != physical || key.corp_id != corp_id) continue;
    bool drop = op.is_delete();
    if (!drop && opts.staged_filter) {
      const auto& [field, want] = *opts.staged_filter;
      const Value* have = op.item.contains(field) ? &op.item[field] : nullptr;
      drop = field_text(have) != want;
    }
    if (drop) {
      removed.insert(key.sk);
    } else if (by_sk.find(key.sk) != nullptr) {
      by_sk.assign(key.sk, op.item);
    } else {
      added.emplace_back(key, &op.item);
    }
  }
  std::vector<Value> out = std::move(unkeyed);
  std::vector<Value> stored;  // ascending sk, as the service answered
  for (const auto& [sk, row] : by_sk) {
    if (!removed.count(sk)) stored.push_back(row);
  }
  // A matching staged put that the filter kept out of the answer may replace
  // a stored row; then it stands where that row stands in the partition.
  std::vector<StageKey> unsure;
  if (opts.filtered_by != nullptr) {
    for (const auto& [key, item] : added) {
      if (row_matches(*item, *opts.filtered_by)) unsure.push_back(key);
    }
    read_ahead(*tx, unsure);
  }
  std::vector<Value> appended;
  for (const auto& [key, item] : added) {
    auto read = tx->reads.find(key);
    const bool replaces = std::find(unsure.begin(), unsure.end(), key) != unsure.end() &&
                          read != tx->reads.end() && !read->second.is_null();
    if (!replaces) {
      appended.push_back(*item);
      continue;
    }
    auto at = std::lower_bound(stored.begin(), stored.end(), key.sk,
                               [](const Value& row, const std::string& sk) {
                                 return row.value("sk", std::string()) < sk;
                               });
    stored.insert(at, *item);
  }
  out.insert(out.end(), std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
  out.insert(out.end(), std::make_move_iterator(appended.begin()),
             std::make_move_iterator(appended.end()));
  return out;
}

}  // namespace detail

void query_ahead(std::string_view corp_id, const std::vector<TableQuery>& queries) {
  TxState* tx = current_tx();
  if (tx == nullptr || corp_id.empty() || queries.empty()) return;
  ensure_ready();
  // An answer kept for later holds only while no other writer can change it.
  acquire_tx_corp_lock(*tx, corp_id);
  auto client = with_mapping("sim_unavailable", [] { return ddb(); });
  std::vector<std::pair<Value, bool>> firsts;  // request, whether the head row is left out
  for (const TableQuery& tq : queries) {
    check_where(tq.query.where);
    const detail::QueryOptions opts = corp_query_options(tq.query);
    const std::string physical = detail::table_name(tq.table);
    firsts.emplace_back(first_request(physical, corp_query_base(corp_id, tq.query), opts, true),
                        detail::skips_audit_head(physical, opts));
  }
  // Each a copy of what it reads, so that nothing it names can go first.
  const auto fetch = [client](Value first, bool skip_head) {
    return [client, first = std::move(first), skip_head] { return fetch_rows(client, first, skip_head); };
  };
  std::vector<std::optional<std::future<std::vector<Value>>>> answers;
  for (std::size_t i = 1; i < firsts.size(); ++i) {
    answers.push_back(ahead_pool().try_run(fetch(firsts[i].first, firsts[i].second)));
  }
  // A query that fails here is made again where the operation needs it, so
  // that its error comes at its own step.
  const auto keep = [&](std::size_t i, const std::function<std::vector<Value>()>& answer) {
    try {
      tx->query_answers[answer_key(firsts[i].first, firsts[i].second)] = answer();
    } catch (...) {
    }
  };
  keep(0, fetch(firsts[0].first, firsts[0].second));
  for (std::size_t i = 1; i < firsts.size(); ++i) {
    auto& answer = answers[i - 1];
    if (answer) {
      keep(i, [&] { return answer->get(); });
    } else {
      keep(i, fetch(firsts[i].first, firsts[i].second));
    }
  }
}

std::vector<Value> query_corp(std::string_view table, std::string_view corp_id,
                              const CorpQuery& q) {
  check_where(q.where);
  detail::QueryOptions opts = corp_query_options(q);
  const Value base = corp_query_base(corp_id, q);
  if (base.contains("FilterExpression")) opts.filtered_by = &q.where;
  std::vector<Value> rows = detail::run_ddb_query(table, corp_id, base, opts);
  if (q.where.empty() && q.fields.empty()) return rows;
  // Staged rows, and the key fields, are filtered here; stored rows again,
  // which changes nothing.
  std::vector<Value> out;
  for (Value& row : rows) {
    if (!row.is_object() || !row_matches(row, q.where)) continue;
    out.push_back(q.fields.empty() ? std::move(row) : cut(row, q.fields));
  }
  return out;
}

std::vector<Value> query_corp_field(std::string_view table, std::string_view corp_id,
                                    std::string_view field) {
  return query_corp(table, corp_id, {.fields = {"sk", std::string(field)}});
}

std::vector<Value> query_gsi(std::string_view table, std::string_view corp_id,
                             std::string_view field, const Value& value) {
  auto gsi = rowshape::find_gsi(table);
  if (!gsi || gsi->attribute_name != field || !value.is_string()) {
    // Without an index on the field: the whole partition, filtered here.
    std::vector<Value> rows = query_corp(table, corp_id);
    std::vector<Value> out;
    if (!value.is_string()) return out;
    const std::string& want = value.get_ref<const std::string&>();
    for (Value& row : rows) {
      const Value* have = row.is_object() && row.contains(std::string(field))
                              ? &row[std::string(field)]
                              : nullptr;
      if (detail::field_text(have) == want) out.push_back(std::move(row));
    }
    return out;
  }
  const std::string& want = value.get_ref<const std::string&>();
  Value base = {{"KeyConditionExpression", "corp_id = :c AND #gk = :v"},
                {"ExpressionAttributeNames", {{"#gk", field}}},
                {"ExpressionAttributeValues", {{":c", {{"S", corp_id}}}, {":v", {{"S", want}}}}}};
  detail::QueryOptions opts;
  opts.index_name = std::string(gsi->index_name);
  opts.staged_filter = std::make_pair(std::string(field), want);
  return detail::run_ddb_query(table, corp_id, base, opts);
}

}  // namespace tby::cloudhold
