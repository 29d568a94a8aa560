#include "nimbrel/store/events_store.h"

namespace nimbrel::events {

void create_schema(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS events_buses ("
      " region TEXT NOT NULL, name TEXT NOT NULL, description TEXT NOT NULL,"
      " created_ms INTEGER NOT NULL, PRIMARY KEY (region, name));"
      "CREATE TABLE IF NOT EXISTS events_events ("
      " seq INTEGER PRIMARY KEY AUTOINCREMENT, region TEXT NOT NULL, bus TEXT NOT NULL,"
      " event_id TEXT NOT NULL, source TEXT NOT NULL, detail_type TEXT NOT NULL,"
      " detail TEXT NOT NULL, resources TEXT NOT NULL, time_ms INTEGER NOT NULL);");
}

std::optional<BusRow> find_stored_bus(Database& db, std::string_view region,
                                      std::string_view name) {
  auto st = db.prepare(
      "SELECT description, created_ms FROM events_buses WHERE region = ?1 AND name = ?2");
  st.bind(1, region).bind(2, name);
  if (!st.step()) return std::nullopt;
  return BusRow{std::string(name), st.text(0), st.integer(1)};
}

std::vector<BusRow> stored_buses(Database& db, std::string_view region) {
  auto st = db.prepare("SELECT name, description, created_ms FROM events_buses WHERE region = ?1");
  st.bind(1, region);
  std::vector<BusRow> buses;
  while (st.step()) buses.push_back(BusRow{st.text(0), st.text(1), st.integer(2)});
  return buses;
}

void insert_bus(Database& db, std::string_view region, const BusRow& bus) {
  db.prepare(
        "INSERT INTO events_buses (region, name, description, created_ms)"
        " VALUES (?1, ?2, ?3, ?4)")
      .bind(1, region)
      .bind(2, bus.name)
      .bind(3, bus.description)
      .bind(4, bus.created_ms)
      .run();
}

void remove_bus(Database& db, std::string_view region, std::string_view name) {
  db.prepare("DELETE FROM events_buses WHERE region = ?1 AND name = ?2")
      .bind(1, region)
      .bind(2, name)
      .run();
}

void insert_event(Database& db, const EventRow& event) {
  db.prepare(
        "INSERT INTO events_events (region, bus, event_id, source, detail_type, detail,"
        " resources, time_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind(1, event.region)
      .bind(2, event.bus)
      .bind(3, event.event_id)
      .bind(4, event.source)
      .bind(5, event.detail_type)
      .bind(6, event.detail)
      .bind(7, event.resources)
      .bind(8, event.time_ms)
      .run();
}

std::vector<EventRow> kept_events(Database& db, std::string_view bus) {
  auto st = db.prepare(
      "SELECT region, bus, event_id, source, detail_type, detail, resources, time_ms"
      " FROM events_events WHERE (?1 = '' OR bus = ?1) ORDER BY seq");
  st.bind(1, bus);
  std::vector<EventRow> events;
  while (st.step()) {
    events.push_back(EventRow{st.text(0), st.text(1), st.text(2), st.text(3), st.text(4),
                              st.text(5), st.text(6), st.integer(7)});
  }
  return events;
}

}  // namespace nimbrel::events
