// The stored field order of every record type, one header per area
// (rowshape_records_<area>.h), and make_row, which builds a record from one
// of those lists. A module's writer and the demo seed both build their rows
// this way, so the order is written down once.
//
// Thread-safe: constants and a pure function.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "app/rowshape/rowshape_records_attendance.h"
#include "app/rowshape/rowshape_records_billing.h"
#include "app/rowshape/rowshape_records_care.h"
#include "app/rowshape/rowshape_records_children.h"
#include "app/rowshape/rowshape_records_comms.h"
#include "app/rowshape/rowshape_records_compliance.h"
#include "app/rowshape/rowshape_records_enrollment.h"
#include "app/rowshape/rowshape_records_families.h"
#include "app/rowshape/rowshape_records_health.h"
#include "app/rowshape/rowshape_records_learning.h"
#include "app/rowshape/rowshape_records_nutrition.h"
#include "app/rowshape/rowshape_records_staff.h"
#include "app/rowshape/rowshape_records_store.h"
#include "platform/value/value.h"

namespace tby::rowshape {

// The record whose members are `fields` paired with `values`, in order. The
// values are evaluated in the order written, so callbacks among them (seals,
// tokens) run in field order. A list of another length than `fields` does
// not compile:
//   Value row = make_row(kChildDedupeFields, {child_id, now});
template <std::size_t N>
Value make_row(const std::array<std::string_view, N>& fields, Value (&&values)[N]) {
  Value row = Value::object();
  // Growing an ordered object copies its members; reserving spares that.
  row.get_ref<Value::object_t&>().reserve(N);
  for (std::size_t i = 0; i < N; ++i) row[std::string(fields[i])] = std::move(values[i]);
  return row;
}

}  // namespace tby::rowshape
