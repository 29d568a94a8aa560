// EventBridge's storage: the buses made by CreateEventBus (not "default",
// which every region has without a row) and the events put on any bus.
//
// Layout:
//   events_buses(region, name, description, created_ms), primary key
//     (region, name)
//   events_events(seq autoincrement, region, bus, event_id, source,
//     detail_type, detail, resources (a JSON array text), time_ms)
//
// Every function here REQUIRES: called inside db.transaction(...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel/store/db.h"

namespace nimbrel::events {

// One bus (its region aside); created_ms 0 for "default".
struct BusRow {
  std::string name;
  std::string description;
  int64_t created_ms = 0;
};

// One kept event.
struct EventRow {
  std::string region;
  std::string bus;
  std::string event_id;
  std::string source;
  std::string detail_type;
  std::string detail;
  std::string resources;
  int64_t time_ms = 0;
};

// Creates the events_buses and events_events tables when missing.
void create_schema(Database& db);

// The stored bus of that name, or nullopt.
std::optional<BusRow> find_stored_bus(Database& db, std::string_view region,
                                      std::string_view name);
// Every stored bus of the region, in no set order.
std::vector<BusRow> stored_buses(Database& db, std::string_view region);
void insert_bus(Database& db, std::string_view region, const BusRow& bus);
// Removes a bus; nothing happens when there is none.
void remove_bus(Database& db, std::string_view region, std::string_view name);

void insert_event(Database& db, const EventRow& event);
// Every kept event of the bus (of every bus for ""), oldest first.
std::vector<EventRow> kept_events(Database& db, std::string_view bus);

}  // namespace nimbrel::events
