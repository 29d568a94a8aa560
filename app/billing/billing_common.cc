// The shared ground of the billing operations: integers, ids, periods, the
// wire form and the list frame.
#include <algorithm>
#include <limits>
#include <utility>

#include "app/billing/billing.h"
#include "app/billing/billing_internal.h"
#include "app/cloudhold/cloudhold.h"
#include "app/lanechart/lanechart.h"
#include "app/rowshape/rowshape.h"
#include "app/tenants/tenants.h"
#include "app/validation/validation_checks.h"

namespace tby::billing::detail {

// Signed and unsigned JSON integers are both accepted, but 2.0 is refused although its value is
// whole.
std::int64_t stored_int(const Value& row, std::string_view field, bool absent_is_zero) {
  const auto it = row.find(field);
  // The end check must come first, since the other tests read through the iterator.
  const bool absent = it == row.end() || it->is_null() ||
                      (it->is_string() && it->get_ref<const std::string&>().empty());
  if (absent && absent_is_zero) return 0;
  if (absent || !it->is_number_integer()) throw invalid(kInvalidNumber);
  // An unsigned 9223372036854775808 would turn negative when read as a signed number, so the range
  // is checked before the conversion.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw invalid(kInvalidNumber);
  }
  return it->get<std::int64_t>();
}

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // The builtin returns true on overflow, so the wrapped result in out is never handed back.
  if (__builtin_add_overflow(a, b, &out)) throw invalid(kInvalidNumber);
  return out;
}

std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) throw invalid(kInvalidNumber);
  return out;
}

// A number in the field also gives "", so a comparison with a real id fails to match and does not
// throw.
std::string text_of(const Value& row, std::string_view field) {
  const auto it = row.find(field);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string require_id(const Value& value, std::string_view prefix, std::string_view code) {
  return validation::require_text(
      value, code, {.required = true, .one_word = true, .pattern = [prefix](std::string_view text) {
                      return lanechart::is_entity_id(text, prefix);
                    }});
}

std::string require_period(const Value& value, std::string_view code) {
  if (!value.is_string()) throw invalid(code);
  const std::string& text = value.get_ref<const std::string&>();
  const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  // The length is tested first, which keeps the indexes 0 to 6 used after it in range.
  if (text.size() != 7 || text[4] != '-' || !digit(0) || !digit(1) || !digit(2) || !digit(3) ||
      !digit(5) || !digit(6)) {
    throw invalid(code);
  }
  // For "2026-13" this gives 1 * 10 + 3 = 13, and for "2026-00" it gives 0; both are refused
  // below. The year is not limited.
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  if (month < 1 || month > 12) throw invalid(code);
  return text;
}

Value wire(Value row, FieldList fields) {
  Value out = Value::object();
  if (!row.is_object()) return out;
  for (std::string_view field : fields) {
    const auto it = row.find(field);
    // The value is moved out but its key stays in the row, so the second loop relies on
    // out.contains to skip it.
    if (it != row.end()) out[std::string(field)] = std::move(*it);
  }
  for (auto it = row.begin(); it != row.end(); ++it) {
    const std::string& key = it.key();
    if (key == "corp_id" || key == "sk" || out.contains(key)) continue;
    out[key] = std::move(*it);
  }
  // The store keeps no member order inside a map either, so each split of
  // an invoice is put back in its declared order.
  const auto splits = out.find("payer_splits");
  if (splits != out.end() && splits->is_array()) {
    for (Value& split : *splits) {
      // Splits go through the same function with their own field list, so unknown fields in a
      // split are kept after the declared ones.
      if (split.is_object()) split = wire(std::move(split), rowshape::kPayerSplitFields);
    }
  }
  return out;
}

Page open_list(std::string_view corp_id, const Value& limit, const Value& offset) {
  tenants::check_corp(corp_id);
  Page page;
  page.limit = rowshape::resolve_limit(limit);
  page.offset = rowshape::validate_offset(offset);
  return page;
}

// Small keys are sorted in place of the rows, then each row is moved once to its final position by
// its index.
void sort_newest_first(std::vector<Value>& rows, std::string_view id_field) {
  struct Keyed {
    rowshape::Instant at;
    std::string id;
    std::size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto it = rows[i].find("created_at");
    // A row without created_at gets the least instant and so sorts last.
    keys.push_back({it == rows[i].end() ? rowshape::LEAST_INSTANT : rowshape::parse_utc_dt_opt(*it),
                    text_of(rows[i], id_field), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    if (a.at != b.at) return a.at > b.at;
    // Ids compare as text, so at equal stamps CLM-9999 comes before CLM-10000.
    return a.id > b.id;
  });
  std::vector<Value> sorted;
  sorted.reserve(rows.size());
  for (const Keyed& k : keys) sorted.push_back(std::move(rows[k.index]));
  rows = std::move(sorted);
}

// Filtering comes before paging, so offset and limit count matching rows only: offset 1 and limit
// 1 on three matches give the second newest. Only the rows of that page are put in wire form.
std::vector<Value> close_list(std::vector<Value> rows, std::string_view as_of,
                              std::string_view as_known_at,
                              const std::function<bool(const Value&)>& keep,
                              std::string_view id_field, FieldList fields, const Page& page) {
  rows = rowshape::visible_at(std::move(rows), as_of, as_known_at);
  std::erase_if(rows, [&](const Value& row) { return !keep(row); });
  sort_newest_first(rows, id_field);
  rows = rowshape::slice_page(std::move(rows), page.offset, page.limit);
  std::vector<Value> out;
  out.reserve(rows.size());
  for (Value& row : rows) out.push_back(wire(std::move(row), fields));
  return out;
}

std::vector<Value> replayed_records(std::string_view corp_id, std::string_view table,
                                    const std::string& replay_sk) {
  const Value replay = cloudhold::get_item(REPLAYS_TABLE, corp_id, replay_sk);
  std::vector<Value> records;
  if (replay.is_null()) return records;
  for (const Value& id : replay.value("record_ids", Value::array())) {
    if (!id.is_string()) continue;
    Value record = cloudhold::get_item(table, corp_id, id.get_ref<const std::string&>());
    // If every named record is gone, the result is empty, just as when there is no look-up row,
    // and a caller such as generate_invoice then generates afresh.
    if (!record.is_null()) records.push_back(std::move(record));
  }
  return records;
}

void put_replay(std::string_view corp_id, const std::string& replay_sk,
                const std::vector<std::string>& ids, std::string_view now) {
  Value list = Value::array();
  // The order of the ids is kept, because replayed_records returns the records in it.
  for (const std::string& id : ids) list.push_back(id);
  cloudhold::put_item(REPLAYS_TABLE, corp_id, replay_sk,
                      rowshape::billing_replay_row(std::move(list), now));
}

}  // namespace tby::billing::detail
