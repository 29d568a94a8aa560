/*
 * Drives the four transfer operations against the store and compares each result or error with the
 * exact text expected. The fixture sets up a source and a destination room, each with one open
 * shift, and writes attendance rows directly, so a test can place children without passing the
 * check-in rules. A typical test places children, opens a transfer, then accepts or cancels it.
 * Refusals are mostly checked by taking the corp's footprint before and after, which shows that
 * neither rows, counters, audit entries nor events changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/attendance/attendance.h"
#include "app/attendance/attendance_internal.h"
#include "app/attendance/attendance_test_support.h"

namespace tby::attendance {
namespace {

using testing_support::kCorp;
using testing_support::kLongAgo;
using testing_support::kNow;
using testing_support::keys_of;
using testing_support::names;
using testing_support::outcome;
using testing_support::RoomSpec;

constexpr const char* kFrom = "ROOM-0001";
constexpr const char* kTo = "ROOM-0002";

class TransferTest : public testing_support::AttendanceStoreTest {
 protected:
  // STF-0001 is on shift in the source and STF-0002 in the destination, so STF-0002 can accept and
  // STF-0001 serves as the person in the wrong room. STF-0002 also gets a staff row because
  // opening looks up the acting staff id; accepting goes by the shift.
  void SetUp() override {
    AttendanceStoreTest::SetUp();
    put_room(kFrom);
    put_room(kTo);
    put_open_shift("STF-0001", kFrom);
    put_open_shift("STF-0002", kTo);
    put_staff("STF-0002");
  }
  // A child of `months` checked in to `room` through an attendance row.
  void present_in(const std::string& child_id, const std::string& room, std::int64_t months = 30) {
    put_child(child_id, months, room);
    // The attendance id reuses the child's number, CHD-0001 giving ATT-0001, so tests can name the
    // record without looking it up.
    const std::string id = "ATT-" + child_id.substr(4);
    cloudhold::put_item(ATTENDANCE_TABLE, kCorp, id,
                        Value{{"attendance_id", id}, {"child_id", child_id}, {"room_id", room},
                              {"status", CHECKED_IN}, {"created_at", kLongAgo},
                              {"updated_at", kLongAgo}});
  }
  // Lets a refusal throw, so a test that expects one wraps the call in outcome.
  std::string open(const std::string& child_id, const std::string& from = kFrom,
                   const std::string& to = kTo) {
    return initiate_room_transfer(kCorp, child_id, from, to, {.as_of = kNow})["transfer_id"];
  }
  std::string accept(const std::string& transfer_id, const std::string& staff = "STF-0002") {
    return outcome([&] { accept_room_transfer(kCorp, transfer_id, staff, {.as_of = kNow}); });
  }
};

// Several cases break two rules at once, and the error they expect shows which check runs first.
// The valid call comes last, on the same data, to show that the refusals were due to their inputs.
TEST_F(TransferTest, OpeningOrderOfChecksAndTheRecord) {
  present_in("CHD-0001", kFrom);
  present_in("CHD-0002", kTo);
  // Enrolled in the source room but never checked in: enrollment does not count as presence.
  put_child("CHD-0003", 30, kFrom);
  put_child("CHD-0004", 30);
  // A record in the right room that is already checked out, so the status must matter and not just
  // the room.
  cloudhold::put_item(ATTENDANCE_TABLE, kCorp, "ATT-0004",
                      Value{{"attendance_id", "ATT-0004"}, {"child_id", "CHD-0004"},
                            {"room_id", kFrom}, {"status", CHECKED_OUT}, {"created_at", kLongAgo}});
  struct Case {
    const char* name;
    Value child, from, to;
    InitiateOptions opts;
    std::string expected;
  };
  // The unknown child comes with two unknown rooms, the unknown destination with an unknown staff
  // id, and the unknown staff id with equal rooms. Swapping any of those pairs of checks in the
  // operation would change the expected text.
  const std::vector<Case> cases = {
      {"no role", "CHD-0001", kFrom, kTo, {.actor_role = ""}, "permission:missing_role"},
      {"stamps before inputs", 1, kFrom, kTo, {.as_of = "now"}, "value:invalid_as_of"},
      {"child id", "CHD-1", kFrom, kTo, {}, "value:invalid_transfer"},
      {"source id", "CHD-0001", "ROOM-01", kTo, {}, "value:invalid_transfer"},
      {"destination id with a line feed", "CHD-0001", kFrom, "ROOM-0002\n", {},
       "value:invalid_transfer"},
      {"reason with a space", "CHD-0001", kFrom, kTo, {.reason = "ratio balance"},
       "value:invalid_transfer"},
      {"reason of 81", "CHD-0001", kFrom, kTo, {.reason = std::string(81, 'r')},
       "value:invalid_transfer"},
      {"staff id of 21", "CHD-0001", kFrom, kTo, {.actor_staff_id = std::string(21, 's')},
       "value:invalid_transfer"},
      {"no such child", "CHD-0099", "ROOM-0098", "ROOM-0099", {}, "not_found:child_not_found"},
      {"no such source room", "CHD-0001", "ROOM-0098", kFrom, {}, "not_found:room_not_found"},
      {"no such destination", "CHD-0001", kFrom, "ROOM-0099", {.actor_staff_id = "STF-0099"},
       "not_found:room_not_found"},
      {"no such staff", "CHD-0001", kFrom, kFrom, {.actor_staff_id = "STF-0099"},
       "not_found:staff_not_found"},
      {"one room", "CHD-0001", kFrom, kFrom, {}, "value:invalid_transfer"},
      {"checked in to another room", "CHD-0002", kFrom, kTo, {}, "value:child_not_checked_in"},
      {"not checked in", "CHD-0003", kFrom, kTo, {}, "value:child_not_checked_in"},
      {"checked out", "CHD-0004", kFrom, kTo, {}, "value:child_not_checked_in"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitiateOptions opts = c.opts;
    // Fills in just the empty stamps, so the case with a malformed one keeps it.
    if (opts.as_of.empty()) opts.as_of = kNow;
    EXPECT_EQ(outcome([&] { initiate_room_transfer(kCorp, c.child, c.from, c.to, opts); }),
              c.expected);
  }
  // One comparison after the whole table is enough, as a write by any case would still show. It
  // includes the transfer counter, which is why the next transfer is XFER-0001.
  EXPECT_EQ(footprint(), before);

  // The empty reason must come back as the default, and the role viewer shows up in the audit
  // entry.
  const Value made = initiate_room_transfer(
      kCorp, "CHD-0001", kFrom, kTo, {.reason = "", .actor_staff_id = "STF-0002", .as_of = kNow,
                                      .actor_role = "viewer"});
  EXPECT_EQ(keys_of(made), names(rowshape::kRoomTransferFields));
  EXPECT_EQ(made, rowshape::make_row(rowshape::kRoomTransferFields,
                                     {"XFER-0001", "CHD-0001", kFrom, kTo, "ratio_balance",
                                      IN_TRANSIT, "", "", "", kNow, kNow}))
      << "the staff id is looked up, not kept; opening checks no role";
  EXPECT_EQ(audit_entries().back()["actor_role"], "viewer");
  // The details are stored as JSON text and are parsed before comparing.
  EXPECT_EQ(Value::parse(audit_entries().back()["details"].get<std::string>()),
            (Value{{"child_id", "CHD-0001"}}));
  // The room exists, so the refusal can come only from the transfer still open for this child,
  // though that one leads elsewhere.
  put_room("ROOM-0003");
  EXPECT_EQ(outcome([&] { open("CHD-0001", kFrom, "ROOM-0003"); }), "value:duplicate_transfer")
      << "whatever its rooms";
}

// Accept and cancel from each status.
TEST_F(TransferTest, StateTable) {
  // One child for each state, because a child can have just one transfer in transit.
  for (int n = 1; n <= 3; ++n) present_in(fmt::format("CHD-{:04}", n), kFrom, 30);
  const std::string in_transit = open("CHD-0001");
  const std::string accepted = open("CHD-0002");
  // Stops the test here on failure, since the cases for an accepted transfer would mean nothing
  // without it.
  ASSERT_EQ(accept(accepted), "ok");
  const std::string cancelled = open("CHD-0003");
  cancel_room_transfer(kCorp, cancelled);
  struct Case {
    std::string transfer_id;
    bool accepting;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {accepted, true, "value:invalid_transfer"},   {accepted, false, "value:invalid_transfer"},
      {cancelled, true, "value:invalid_transfer"},  {cancelled, false, "value:invalid_transfer"},
      {"XFER-0099", true, "not_found:transfer_not_found"},
      {"XFER-0099", false, "not_found:transfer_not_found"},
  };
  const Value before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transfer_id + (c.accepting ? " accept" : " cancel"));
    EXPECT_EQ(c.accepting ? accept(c.transfer_id)
                          : outcome([&] { cancel_room_transfer(kCorp, c.transfer_id); }),
              c.expected);
  }
  EXPECT_EQ(footprint(), before);
  // This transfer is still in transit, so the refusal comes from the role and not from the status.
  EXPECT_EQ(outcome([&] { cancel_room_transfer(kCorp, in_transit, {.actor_role = "viewer"}); }),
            "permission:insufficient_role");
  EXPECT_EQ(outcome([&] { accept_room_transfer(kCorp, in_transit, " "); }),
            "value:invalid_transfer");
  EXPECT_EQ(outcome([&] { accept_room_transfer(kCorp, in_transit, ""); }),
            "value:invalid_transfer");
  // Succeeding here also shows that the refused calls above left the transfer open.
  EXPECT_EQ(outcome([&] {
              accept_room_transfer(kCorp, in_transit, "STF-0002",
                                   {.as_of = kNow, .actor_role = "viewer"});
            }),
            "ok")
      << "acceptance checks no role";
  // The child now stands in the destination, so the way back starts there. Three transfers were
  // opened before, hence number 4.
  EXPECT_EQ(open("CHD-0001", kTo, kFrom), "XFER-0004") << "a new one once the first has ended";
}

TEST_F(TransferTest, AcceptanceMovesTheRecord) {
  present_in("CHD-0001", kFrom);
  const std::string id = open("CHD-0001");
  // Differs from both the opening stamp and the creation stamp of the attendance row, so a stamp
  // that was not updated would be noticed.
  const std::string later = "2025-06-15T10:00:00.000000Z";
  const Value accepted = accept_room_transfer(kCorp, id, "STF-0002", {.as_of = later});
  EXPECT_EQ(accepted["status"], ACCEPTED);
  EXPECT_EQ(accepted["accepting_staff_id"], "STF-0002");
  EXPECT_EQ(accepted["accepted_at"], later);
  EXPECT_EQ(accepted["updated_at"], later);
  // Read straight from the store, since the returned transfer says nothing of the attendance
  // record.
  const Value row = raw_row(ATTENDANCE_TABLE, kCorp, "ATT-0001");
  EXPECT_EQ(row["room_id"], kTo);
  EXPECT_EQ(row["updated_at"], later);
  EXPECT_EQ(row["status"], CHECKED_IN);
  EXPECT_EQ(Value::parse(audit_entries().back()["details"].get<std::string>()),
            (Value{{"to_room_id", kTo}}));
  EXPECT_EQ(events.back().event_type, "transfer.accept");

  // The child counts in its new room from now on.
  put_guardian("GUARD-0001", "8093");
  put_link("CHD-0001", "GUARD-0001");
  // Checking out by the original attendance id shows that the move changed the record in place and
  // did not replace it.
  const Value out = check_out_child(kCorp, "ATT-0001", {.guardian_id = "GUARD-0001",
                                                        .pickup_pin = "8093"});
  EXPECT_EQ(out["room_id"], kTo) << "checked out of the room it was moved to";
}

// Each acceptance meets one destination rule; every refusal leaves the
// transfer in transit, the record where it was and the log as it was.
TEST_F(TransferTest, DestinationRules) {
  struct Case {
    const char* name;
    // Fields a case leaves out keep their defaults: ages 0 to 72 months, 12 seats, a ratio of 25,
    // mixing allowed. That leaves the rule under test as the one that can refuse.
    RoomSpec room;
    std::int64_t child_months;
    std::vector<std::int64_t> present_months;
    int extra_shifts;      // open shifts in the destination besides the acceptor's
    bool acceptor_on_shift;
    std::string expected;
  };
  // The seat cases use 3 seats: 2 present plus 1 fits, 3 plus 1 does not. The ratio cases use 2
  // children per staff member with 2 on shift: 3 present plus 1 needs 2 and passes, 4 plus 1 needs
  // 3 and fails. The room holding 11 and 24 months already mixes, yet a child of 12 may enter,
  // because only the newcomer is compared.
  const std::vector<Case> cases = {
      {"age equal to the minimum", {.age_min = 12, .age_max = 36}, 12, {}, 0, true, "ok"},
      {"age equal to the maximum", {.age_min = 12, .age_max = 36}, 36, {}, 0, true, "ok"},
      {"a month below the minimum", {.age_min = 12, .age_max = 36}, 11, {}, 0, true,
       "value:invalid_transfer"},
      {"a month above the maximum", {.age_min = 12, .age_max = 36}, 37, {}, 0, true,
       "value:invalid_transfer"},
      {"an infant beside a two-year-old", {.infant_mixing = false}, 11, {24}, 0, true,
       "value:invalid_transfer"},
      {"a two-year-old beside an infant", {.infant_mixing = false}, 24, {11}, 0, true,
       "value:invalid_transfer"},
      {"between 12 and 23 never mixes", {.infant_mixing = false}, 12, {11, 24}, 1, true, "ok"},
      {"mixing allowed", {.infant_mixing = true}, 11, {24}, 0, true, "ok"},
      {"the last seat", {.capacity = 3}, 30, {30, 30}, 0, true, "ok"},
      {"no seat left", {.capacity = 3}, 30, {30, 30, 30}, 0, true, "value:room_capacity_exceeded"},
      {"ratio met with the acceptor's shift", {.max_ratio = 2}, 30, {30, 30, 30}, 1, true, "ok"},
      {"one shift short", {.max_ratio = 2}, 30, {30, 30, 30, 30}, 1, true,
       "value:room_ratio_breach"},
      {"the acceptor is not on shift here", {}, 30, {}, 1, false,
       "value:accepting_staff_not_in_room"},
  };
  // All rows first, then the transfers, so that presence is built once.
  std::vector<std::string> transfers;
  int child_no = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case has its own destination, from ROOM-0100 up, so an accepted child does not take a
    // seat or alter the ratio in another case.
    const std::string to = fmt::format("ROOM-{:04}", 100 + i);
    put_room(to, c.room);
    if (c.acceptor_on_shift) put_open_shift(fmt::format("STF-{:04}", 100 + i), to);
    // The id differs from the acceptor's. In the last case the room is therefore staffed by
    // someone else, and the refusal is about the acceptor personally.
    for (int s = 0; s < c.extra_shifts; ++s) put_open_shift(fmt::format("STF-{:04}", 500 + i), to);
    for (std::int64_t months : c.present_months) {
      // Occupants are numbered from CHD-0501 and the children to be moved from CHD-0100, so the
      // two sets do not collide.
      present_in(fmt::format("CHD-{:04}", 500 + ++child_no), to, months);
    }
    present_in(fmt::format("CHD-{:04}", 100 + i), kFrom, c.child_months);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    transfers.push_back(open(fmt::format("CHD-{:04}", 100 + i), kFrom,
                             fmt::format("ROOM-{:04}", 100 + i)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Value before = footprint();
    EXPECT_EQ(accept(transfers[i], fmt::format("STF-{:04}", 100 + i)), c.expected);
    // An acceptance is meant to change the footprint, so only refusals go on to the comparison.
    if (c.expected == "ok") continue;
    EXPECT_EQ(footprint(), before);
    EXPECT_EQ(raw_row(TRANSFERS_TABLE, kCorp, transfers[i])["status"], IN_TRANSIT);
  }
}

// A transfer outlives the child's check-out, and acceptance must then refuse to move a closed
// record.
TEST_F(TransferTest, AnAbsentChildIsNotHandedOver) {
  present_in("CHD-0001", kFrom);
  const std::string id = open("CHD-0001");
  put_guardian("GUARD-0001", "8093");
  put_link("CHD-0001", "GUARD-0001");
  check_out_child(kCorp, "ATT-0001", {.guardian_id = "GUARD-0001", .pickup_pin = "8093"});
  const Value before = footprint();
  EXPECT_EQ(accept(id), "value:child_not_checked_in");
  EXPECT_EQ(footprint(), before);
  EXPECT_EQ(raw_row(TRANSFERS_TABLE, kCorp, id)["status"], IN_TRANSIT);
  // Here both rules are broken, as STF-0001 is on shift in the source room and the child has left.
  EXPECT_EQ(accept(id, "STF-0001"), "value:accepting_staff_not_in_room")
      << "the acceptor's shift comes first";
}

// The acceptance is dated before the occupants' child rows were created. They must be counted all
// the same: 2 present plus 1 at 2 per staff member needs 2 staff, and 1 is on shift. Leaving them
// out would count 1 child and let the move through.
TEST_F(TransferTest, ABackDatedAcceptanceCountsEveryChildPresent) {
  put_room("ROOM-0003", {.max_ratio = 2});
  put_open_shift("STF-0003", "ROOM-0003");
  for (const char* child : {"CHD-0001", "CHD-0002"}) {
    present_in(child, "ROOM-0003");
    // Writes the child's row again with a later creation stamp, leaving the attendance row alone.
    // The empty room avoids a second enrollment.
    put_child(child, 30, "", "", "active", "2025-01-01T00:00:00.000000Z");
  }
  present_in("CHD-0003", kFrom);
  const std::string id = open("CHD-0003", kFrom, "ROOM-0003");
  const Value before = footprint();
  EXPECT_EQ(outcome([&] {
              accept_room_transfer(kCorp, id, "STF-0003", {.as_of = "2024-06-01T09:00:00.000000Z"});
            }),
            "value:room_ratio_breach");
  EXPECT_EQ(footprint(), before);
}

TEST_F(TransferTest, AcceptorShiftIsLookedAtBeforeTheRoom) {
  present_in("CHD-0001", kFrom);
  const std::string id = open("CHD-0001");
  // Removed after opening, which itself requires both rooms to exist.
  raw_delete(detail::ROOMS_TABLE, kCorp, kTo);
  EXPECT_EQ(accept(id, "STF-0001"), "value:accepting_staff_not_in_room");
  // The shift row in the removed room is still there, so STF-0002 gets past the first check and
  // reaches the room lookup.
  EXPECT_EQ(accept(id), "not_found:room_not_found");
}

TEST_F(TransferTest, Cancellation) {
  for (int n = 1; n <= 3; ++n) present_in(fmt::format("CHD-{:04}", n), kFrom);
  // 159 characters with spaces in it: within the limit of 160, but a text that opening would
  // refuse both for its length and for its spaces.
  const std::string spaced = std::string(150, 'x') + " and more";
  struct Case {
    std::string child;
    Value reason;
    std::string stored;
  };
  // Covers the default for an empty reason, a reason with spaces, and one of exactly the maximum
  // length.
  for (const Case& c : std::vector<Case>{{"CHD-0001", "", "cancelled"},
                                         {"CHD-0002", spaced, spaced},
                                         {"CHD-0003", std::string(160, 'c'), std::string(160, 'c')}}) {
    SCOPED_TRACE(c.child);
    const std::string id = open(c.child);
    const Value made = cancel_room_transfer(kCorp, id, {.reason = c.reason, .as_of = kNow});
    EXPECT_EQ(made["status"], CANCELLED);
    EXPECT_EQ(made["reason"], c.stored);
    EXPECT_EQ(made["cancelled_at"], kNow);
    // Cancelling leaves the attendance record in the source room.
    EXPECT_EQ(raw_row(ATTENDANCE_TABLE, kCorp, "ATT-" + c.child.substr(4))["room_id"], kFrom);
  }
  // Possible because the child's first transfer was cancelled. The new one stays in transit, so
  // the two refusals below are due to the reason: one character too many, then a number in place
  // of text.
  const std::string id = open("CHD-0001");
  EXPECT_EQ(outcome([&] { cancel_room_transfer(kCorp, id, {.reason = std::string(161, 'c')}); }),
            "value:invalid_transfer");
  EXPECT_EQ(outcome([&] { cancel_room_transfer(kCorp, id, {.reason = 7}); }),
            "value:invalid_transfer");
}

TEST_F(TransferTest, List) {
  struct Row {
    const char* id;
    const char* from;
    const char* to;
    const char* status;
    const char* created_at;
  };
  // Written directly to choose ids, statuses and stamps; opening would not allow one child two
  // transfers in transit. XFER-0002 and XFER-0003 share a stamp to test the tie, and XFER-0004
  // lies years after the others to test as_of.
  for (const Row& r : std::vector<Row>{
           {"XFER-0001", kFrom, kTo, "in_transit", "2025-06-01T08:00:00.000000Z"},
           {"XFER-0002", kTo, "ROOM-0003", "accepted", "2025-06-02T08:00:00.000000Z"},
           {"XFER-0003", "ROOM-0003", kFrom, "cancelled", "2025-06-02T08:00:00.000000Z"},
           {"XFER-0004", "ROOM-0003", "ROOM-0004", "in_transit", "2030-01-01T00:00:00.000000Z"}}) {
    cloudhold::put_item(TRANSFERS_TABLE, kCorp, r.id,
                        rowshape::make_row(rowshape::kRoomTransferFields,
                                           {r.id, "CHD-0001", r.from, r.to, "ratio_balance",
                                            r.status, "", "", "", r.created_at, r.created_at}));
  }
  // Joins the ids so that one string shows both selection and order, and checks on the way that
  // each row has exactly the transfer fields in their order.
  const auto ids = [&](ListTransfersOptions opts) {
    std::string out;
    for (const Value& row : list_room_transfers(kCorp, opts)) {
      EXPECT_EQ(keys_of(row), names(rowshape::kRoomTransferFields));
      out += (out.empty() ? "" : ",") + row["transfer_id"].get<std::string>();
    }
    return out;
  };
  EXPECT_EQ(ids({}), "XFER-0004,XFER-0003,XFER-0002,XFER-0001") << "equal times: greater id first";
  EXPECT_EQ(ids({.room_id = kFrom}), "XFER-0003,XFER-0001") << "out of and into the room";
  // The room filter alone would also match XFER-0002, which leads into ROOM-0003; the source
  // filter drops it.
  EXPECT_EQ(ids({.room_id = "ROOM-0003", .from_room_id = "ROOM-0003"}), "XFER-0004,XFER-0003");
  EXPECT_EQ(ids({.status = "in_transit"}), "XFER-0004,XFER-0001");
  EXPECT_EQ(ids({.status = "   "}), "");
  // A null limit sets no cap, so everything after the first two rows is returned.
  EXPECT_EQ(ids({.limit = nullptr, .offset = 2}), "XFER-0002,XFER-0001");
  EXPECT_EQ(ids({.limit = 1, .offset = 1}), "XFER-0003");
  // At that hour of 1 June the rows stamped 2 June and 2030 do not exist yet.
  EXPECT_EQ(ids({.as_of = "2025-06-01T09:00:00Z"}), "XFER-0001");
  EXPECT_EQ(outcome([&] { list_room_transfers(kCorp, {.limit = 501}); }), "value:invalid_limit");
  EXPECT_EQ(outcome([&] { list_room_transfers(kCorp, {.offset = "x"}); }), "value:invalid_offset");
}

TEST_F(TransferTest, TwoAcceptsOfOneTransfer) {
  present_in("CHD-0001", kFrom);
  const std::string id = open("CHD-0001");
  const auto accept_it = [&] { accept_room_transfer(kCorp, id, "STF-0002", {.as_of = kNow}); };
  // Both calls run on their own threads and either may win, so the outcomes are sorted before
  // comparing.
  std::vector<std::string> both = at_once({accept_it, accept_it});
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"ok", "value:invalid_transfer"}));
  // Adds 1 for each entry whose action is accept; a second one would mean that the losing call had
  // written too.
  std::size_t accepts = 0;
  for (const Value& entry : audit_entries()) accepts += entry["action"] == "accept";
  EXPECT_EQ(accepts, 1u);
}

}  // namespace
}  // namespace tby::attendance
