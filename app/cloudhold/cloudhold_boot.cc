/*
 * Provisions the store's backing services on first use and holds what start-up leaves behind: the
 * ready flag, the queue and topic handles, and a briefly kept default list limit. A data operation
 * enters through ensure_ready, which lets one thread at a time run bootstrap_store under the boot
 * lock while others wait and then find the flag set. The accessors read atomics and take no lock.
 * The list limit goes through ensure_ready first, then through a small time-bounded cache in front
 * of SSM. mark_not_ready undoes the in-memory state only, so the next ensure_ready provisions
 * again.
 */
#include "app/cloudhold/cloudhold_boot.h"

#include <unicode/uchar.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/cloudhold/cloudhold_internal.h"
#include "app/rowshape/rowshape.h"
#include "app/sealcraft/sealcraft.h"
#include "app/tidewash/tidewash.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::cloudhold {
namespace {

// _BOOT_LOCK: after the corp locks, before the key-ring lock and the leaf guards.
std::recursive_mutex g_boot_lock;
// Set as the last step but one of bootstrap_store, after the handles, so a thread that reads true
// without the lock also sees the handles that start-up stored.
std::atomic<bool> g_ready{false};
std::atomic<bool> g_ddb_injected{false};
// A default-constructed id names no thread.
std::atomic<std::thread::id> g_booting_tid{};
std::atomic<std::int64_t> g_bootstraps{0};

using Handle = std::shared_ptr<const std::string>;
// Strings are immutable and swapped whole, so a reader keeps a valid copy even while another
// thread resets the store. Null means the service was not set up; a reply without the expected
// member is stored as an empty string, which the accessors return as a value, not as nullopt.
std::atomic<Handle> g_sqs_queue_url;
std::atomic<Handle> g_sqs_dlq_url;
std::atomic<Handle> g_sns_topic_arn;

// The default list limit last read from SSM and when that read started.
// _LIMIT_GUARD: a leaf lock, held only to copy the pair in or out.
struct KeptLimit {
  std::int64_t value = 0;
  std::chrono::steady_clock::time_point read_at{};
  bool held = false;
};
std::mutex g_limit_guard;
KeptLimit g_limit;
detail::SteadyClockFn g_limit_clock;

std::chrono::steady_clock::time_point limit_clock_now() {
  return g_limit_clock ? g_limit_clock() : std::chrono::steady_clock::now();
}

void forget_limit() {
  std::lock_guard lock(g_limit_guard);
  g_limit = KeptLimit{};
}

std::optional<std::string> read_handle(const std::atomic<Handle>& h) {
  Handle v = h.load();
  if (!v) return std::nullopt;
  return *v;
}

// A reply member as text; empty when absent or null.
std::string reply_text(const Value& reply, const char* member) {
  if (!reply.is_object()) return "";
  auto it = reply.find(member);
  if (it == reply.end() || it->is_null()) return "";
  return text_form(*it);
}

// Decimal integer syntax of a stored parameter: whitespace around, an optional
// sign, decimal digits of any script with single underscores between them.
// nullopt for text that is not such an integer; a number past 64 bits
// saturates (validate_limit then refuses it).
std::optional<std::int64_t> parse_decimal(std::string_view raw) {
  std::string_view text = platform::text::strip(raw);
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  std::int64_t value = 0;
  bool saturated = false;
  bool any_digit = false;
  bool last_underscore = false;
  while (pos < text.size()) {
    if (text[pos] == '_') {
      // An underscore needs a digit directly before it, so "_15" and "1__5" fail here; a trailing
      // one, as in "15_", is caught after the loop.
      if (!any_digit || last_underscore) return std::nullopt;
      last_underscore = true;
      ++pos;
      continue;
    }
    platform::text::Utf8Step step = platform::text::decode_utf8_at(text, pos);
    if (!step.valid) return std::nullopt;
    int digit = u_charDigitValue(static_cast<UChar32>(step.cp));
    if (digit < 0 || digit > 9 || u_charType(static_cast<UChar32>(step.cp)) != U_DECIMAL_DIGIT_NUMBER) {
      return std::nullopt;
    }
    if (!saturated) {
      // Tests before multiplying, since signed overflow is undefined. With value
      // 922337203685477580, digit 7 still fits and gives INT64_MAX, while digit 8 lowers the bound
      // to 922337203685477579 and saturates. Scanning goes on after that, so a malformed tail
      // still yields nullopt.
      if (value > (INT64_MAX - digit) / 10) {
        saturated = true;
      } else {
        value = value * 10 + digit;
      }
    }
    any_digit = true;
    last_underscore = false;
    pos += step.length;
  }
  if (!any_digit || last_underscore) return std::nullopt;
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  return negative ? -value : value;
}

}  // namespace

std::recursive_mutex& boot_lock() { return g_boot_lock; }
bool is_ready() { return g_ready.load(); }

std::optional<std::string> sqs_queue_url() { return read_handle(g_sqs_queue_url); }
std::optional<std::string> sqs_dlq_url() { return read_handle(g_sqs_dlq_url); }
std::optional<std::string> sns_topic_arn() { return read_handle(g_sns_topic_arn); }

// Callers hold the boot lock, so that a reset cannot interleave with a running bootstrap. The kept
// limit goes too, because the next bootstrap overwrites the parameter it came from.
void mark_not_ready() {
  g_sqs_queue_url.store(nullptr);
  g_sqs_dlq_url.store(nullptr);
  g_sns_topic_arn.store(nullptr);
  g_ready.store(false);
  forget_limit();
}

namespace detail {
void set_ddb_injected(bool injected) { g_ddb_injected.store(injected); }
bool ddb_injected() { return g_ddb_injected.load(); }
std::int64_t bootstrap_count() { return g_bootstraps.load(); }
void set_limit_clock(SteadyClockFn clock) {
  g_limit_clock = std::move(clock);
  // Times taken from the old clock cannot be compared with those of the new one.
  forget_limit();
}
}  // namespace detail

void ensure_tables() {
  tidewash::ensure_tables(ddb(), rowshape::PROVISIONED_TABLES, rowshape::SEQUENCES_TABLE,
                          rowshape::TABLE_GSIS);
}

void ensure_buckets() {
  static const std::vector<tidewash::BucketDef> kBuckets = {
      {std::string(rowshape::S3_BUCKET), false},
      {std::string(rowshape::S3_WORM_BUCKET), true},
  };
  tidewash::ensure_buckets(s3(), kBuckets);
}

void ensure_messaging_and_config() {
  with_mapping("sim_unavailable", [] {
    if (is_configured("ssm")) {
      // Overwriting means a limit changed by hand in SSM returns to the default whenever the
      // bootstrap runs.
      ssm()->put_parameter({{"Name", SSM_LIMIT_PARAM},
                            {"Value", std::to_string(rowshape::DEFAULT_LIST_LIMIT)},
                            {"Type", "String"},
                            {"Overwrite", true}});
    }
    if (is_configured("sqs")) {
      auto client = sqs();
      Value q = client->create_queue({{"QueueName", SQS_EXPIRY_QUEUE}});
      g_sqs_queue_url.store(std::make_shared<const std::string>(reply_text(q, "QueueUrl")));
      Value dlq = client->create_queue({{"QueueName", SQS_DLQ_QUEUE}});
      g_sqs_dlq_url.store(std::make_shared<const std::string>(reply_text(dlq, "QueueUrl")));
    }
    if (is_configured("sns")) {
      Value t = sns()->create_topic({{"Name", SNS_TOPIC_NAME}});
      g_sns_topic_arn.store(std::make_shared<const std::string>(reply_text(t, "TopicArn")));
    }
    if (is_configured("events")) {
      try {
        events()->create_event_bus({{"Name", EVENT_BUS_NAME}});
      } catch (const std::exception& e) {
        // The bus outlives a process, so finding it there is normal on a later start; another
        // error code still fails the step.
        if (rowshape::err_code(e) != "ResourceAlreadyExistsException") throw;
      }
    }
  });
}

void bootstrap_store() {
  // Re-entrant, because ensure_ready already holds this lock when it calls here.
  std::lock_guard lock(g_boot_lock);
  ensure_tables();
  ensure_buckets();
  sealcraft::ensure_keyring([] { return secrets(); }, kms_or_none());
  sealcraft::ensure_signing_key(kms_or_none());
  ensure_messaging_and_config();
  // A throw in an earlier step skips this line and leaves the flag as it was: false on a first
  // start, still true when a ready store is provisioned again.
  g_ready.store(true);
  g_bootstraps.fetch_add(1);
}

void ensure_ready() {
  if (g_ready.load() || g_ddb_injected.load()) return;
  // Must come before the lock: the re-entrant lock would let this thread through, and a store call
  // made by a bootstrap step would then start the bootstrap inside itself.
  if (g_booting_tid.load() == std::this_thread::get_id()) return;
  std::lock_guard lock(g_boot_lock);
  // Asked again because the thread may have waited here while another one finished the bootstrap.
  if (g_ready.load() || g_ddb_injected.load()) return;
  g_booting_tid.store(std::this_thread::get_id());
  try {
    bootstrap_store();
  } catch (...) {
    // Without this reset, later calls on this thread would take the early return above and run
    // against a store that did not start.
    g_booting_tid.store(std::thread::id());
    throw;
  }
  g_booting_tid.store(std::thread::id());
}

void ensure_infra_ready() { ensure_ready(); }

namespace {

// One GetParameter of the default list limit, read as get_default_list_limit
// describes.
std::int64_t read_list_limit() {
  std::string raw;
  try {
    Value reply = ssm()->get_parameter({{"Name", SSM_LIMIT_PARAM}});
    Value param = reply.is_object() && reply.contains("Parameter") && reply["Parameter"].is_object()
                      ? reply["Parameter"]
                      : Value::object();
    raw = reply_text(param, "Value");
  } catch (...) {
    std::exception_ptr exc = std::current_exception();
    std::string code = rowshape::err_code(exc);
    if (code == "ParameterNotFound" || code == "ResourceNotFoundException") {
      return rowshape::DEFAULT_LIST_LIMIT;
    }
    // raise_mapped always throws, so the code below runs only after a successful read.
    raise_mapped(exc, "sim_unavailable");
  }
  if (raw.empty()) return rowshape::DEFAULT_LIST_LIMIT;
  std::optional<std::int64_t> n = parse_decimal(raw);
  if (!n) throw InvalidValue("invalid_list_limit_param");
  return rowshape::validate_limit(Value(*n));
}

}  // namespace

std::int64_t get_default_list_limit() {
  ensure_ready();
  if (!is_configured("ssm")) return rowshape::DEFAULT_LIST_LIMIT;
  // Aged from the start of the read, so a kept value is never older than the
  // bound however long the read took.
  const auto started = limit_clock_now();
  {
    std::lock_guard lock(g_limit_guard);
    // The comparison is strict: a value aged 999 ms is served, one aged 1000 ms is read again.
    if (g_limit.held && started - g_limit.read_at < kListLimitFreshFor) return g_limit.value;
  }
  // The guard is not held during the network call, so a slow SSM does not block other threads;
  // several may read at the same time.
  const std::int64_t limit = read_list_limit();
  std::lock_guard lock(g_limit_guard);
  // A read that started later may have finished first.
  if (!g_limit.held || started >= g_limit.read_at) g_limit = KeptLimit{limit, started, true};
  return limit;
}

}  // namespace tby::cloudhold
