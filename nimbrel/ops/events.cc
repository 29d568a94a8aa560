#include "nimbrel/ops/events.h"

#include <fmt/format.h>

#include <algorithm>

#include "nimbrel/ops/service_util.h"
#include "nimbrel/store/events_store.h"

namespace nimbrel::events {

namespace {

constexpr std::string_view kDefaultBus = "default";
constexpr size_t kMaxEntries = 10;

std::string bus_arn(const Context& ctx, std::string_view region, std::string_view name) {
  return fmt::format("arn:aws:events:{}:{}:event-bus/{}", region, ctx.account_id, name);
}

ApiError bus_not_found(std::string_view name) {
  return ApiError(400, "ResourceNotFoundException",
                  fmt::format("Event bus {} does not exist.", name));
}

// A bus name from a name or ARN member; nullopt for an ARN of another
// region or account.
std::optional<std::string> bus_name(const Context& ctx, std::string_view region,
                                    std::string_view ref) {
  if (ref.substr(0, 4) != "arn:") return std::string(ref);
  std::string prefix = fmt::format("arn:aws:events:{}:{}:event-bus/", region, ctx.account_id);
  if (ref.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(ref.substr(prefix.size()));
}

std::optional<BusRow> find_bus(Database& db, std::string_view region, std::string_view name) {
  if (name == kDefaultBus) return BusRow{std::string(kDefaultBus), "", 0};
  return find_stored_bus(db, region, name);
}

Value bus_json(const Context& ctx, std::string_view region, const BusRow& bus) {
  Value out{{"Name", bus.name}, {"Arn", bus_arn(ctx, region, bus.name)}};
  if (!bus.description.empty()) out["Description"] = bus.description;
  if (bus.created_ms > 0) {
    out["CreationTime"] = svc::epoch_seconds(bus.created_ms);
    out["LastModifiedTime"] = svc::epoch_seconds(bus.created_ms);
  }
  return out;
}

Value entry_error(std::string code, std::string message) {
  return Value{{"ErrorCode", std::move(code)}, {"ErrorMessage", std::move(message)}};
}

Value missing(std::string_view member) {
  return entry_error(
      "InvalidArgument",
      fmt::format("Parameter {0} is not valid. Reason: {0} is a required argument.", member));
}

// A checked entry ready to store, or the error to report for it.
struct Checked {
  Value error;  // null when the entry is good
  std::string bus, source, detail_type, detail, resources;
  int64_t time_ms = 0;
};

Checked failed(Value error) {
  Checked c;
  c.error = std::move(error);
  return c;
}

Checked check_entry(Database& db, const Context& ctx, std::string_view region, const Value& e,
                    int64_t now) {
  Checked c;
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const Value* v = svc::member(e, name);
    if (!v || !v->is_string() || v->get<std::string>().empty()) return std::nullopt;
    return v->get<std::string>();
  };
  auto source = text("Source");
  auto detail_type = text("DetailType");
  auto detail = text("Detail");
  if (!source) return failed(missing("Source"));
  if (!detail_type) return failed(missing("DetailType"));
  if (!detail) return failed(missing("Detail"));
  Value parsed = Value::parse(*detail, nullptr, false);
  if (!parsed.is_object()) return failed(entry_error("MalformedDetail", "Detail is malformed."));
  if (source->substr(0, 4) == "aws.") {
    return failed(entry_error("NotAuthorizedForSourceException", "Not authorized for the source."));
  }
  c.time_ms = now;
  if (const Value* t = svc::member(e, "Time")) {
    if (!t->is_number() || t->get<double>() < 0) {
      return failed(entry_error("InvalidArgument", "Parameter Time is not valid."));
    }
    c.time_ms = static_cast<int64_t>(t->get<double>() * 1000);
  }
  Value resources = Value::array();
  if (const Value* r = svc::member(e, "Resources")) {
    bool ok = r->is_array();
    for (const auto& item : ok ? *r : Value::array()) ok = ok && item.is_string();
    if (!ok) return failed(entry_error("InvalidArgument", "Parameter Resources is not valid."));
    resources = *r;
  }
  std::string ref(kDefaultBus);
  if (const Value* b = svc::member(e, "EventBusName")) {
    if (!b->is_string())
      return failed(entry_error("InvalidArgument", "Parameter EventBusName is not valid."));
    ref = b->get<std::string>();
  }
  auto name = bus_name(ctx, region, ref);
  if (!name || !find_bus(db, region, *name)) {
    return failed(
        entry_error("ResourceNotFoundException", fmt::format("Event bus {} does not exist.", ref)));
  }
  c.bus = *name;
  c.source = *source;
  c.detail_type = *detail_type;
  c.detail = *detail;
  c.resources = resources.dump();
  return c;
}

}  // namespace

Value create_event_bus(Context& ctx, const Call& call, const Value& request) {
  std::string name = svc::required_string(request, "Name");
  std::string description = svc::optional_string(request, "Description").value_or("");
  if (name.empty() || name.size() > 256 || !svc::only_chars(name, "/.-_")) {
    throw validation_error(svc::constraint_message(
        fmt::format("'{}'", name), "name",
        "Member must satisfy regular expression pattern: [/\\.\\-_A-Za-z0-9]+"));
  }
  if (name.find('/') != std::string::npos || svc::member(request, "EventSourceName")) {
    throw validation_error("Event bus names containing '/' are for partner event sources.");
  }
  if (description.size() > 512) {
    throw validation_error(svc::constraint_message(
        "(description)", "description", "Member must have length less than or equal to 512"));
  }
  return ctx.store(Store::kEvents).transaction([&](Database& db) {
    if (find_bus(db, call.region, name)) {
      throw ApiError(400, "ResourceAlreadyExistsException",
                     fmt::format("Event bus {} already exists.", name));
    }
    insert_bus(db, call.region, BusRow{name, description, svc::now_millis()});
    Value reply{{"EventBusArn", bus_arn(ctx, call.region, name)}};
    if (!description.empty()) reply["Description"] = description;
    return reply;
  });
}

Value describe_event_bus(Context& ctx, const Call& call, const Value& request) {
  std::string ref = svc::optional_string(request, "Name").value_or(std::string(kDefaultBus));
  return ctx.store(Store::kEvents).transaction([&](Database& db) {
    auto name = bus_name(ctx, call.region, ref);
    auto bus = name ? find_bus(db, call.region, *name) : std::nullopt;
    if (!bus) throw bus_not_found(ref);
    return bus_json(ctx, call.region, *bus);
  });
}

Value list_event_buses(Context& ctx, const Call& call, const Value& request) {
  std::string prefix = svc::optional_string(request, "NamePrefix").value_or("");
  int64_t limit = svc::optional_int(request, "Limit").value_or(100);
  if (limit < 1 || limit > 100) {
    throw validation_error(svc::constraint_message(std::to_string(limit), "limit",
                                                   "Member must have value between 1 and 100"));
  }
  std::string after;
  if (auto token = svc::optional_string(request, "NextToken")) {
    auto decoded = decode_base64(*token);
    if (!decoded || decoded->empty()) throw validation_error("The NextToken is not valid.");
    after = *decoded;
  }
  return ctx.store(Store::kEvents).transaction([&](Database& db) {
    std::vector<BusRow> buses{BusRow{std::string(kDefaultBus), "", 0}};
    for (BusRow& bus : stored_buses(db, call.region)) buses.push_back(std::move(bus));
    std::stable_sort(buses.begin(), buses.end(),
                     [](const BusRow& a, const BusRow& b) { return a.name < b.name; });
    Value out = Value::array();
    std::string last;
    bool more = false;
    for (const auto& bus : buses) {
      if (bus.name.substr(0, prefix.size()) != prefix || bus.name <= after) continue;
      if (static_cast<int64_t>(out.size()) == limit) {
        more = true;
        break;
      }
      last = bus.name;
      out.push_back(bus_json(ctx, call.region, bus));
    }
    Value reply{{"EventBuses", std::move(out)}};
    if (more) reply["NextToken"] = encode_base64(last);
    return reply;
  });
}

Value delete_event_bus(Context& ctx, const Call& call, const Value& request) {
  std::string name = svc::required_string(request, "Name");
  if (name == kDefaultBus) throw validation_error("Cannot delete event bus default.");
  ctx.store(Store::kEvents).transaction([&](Database& db) { remove_bus(db, call.region, name); });
  return Value::object();
}

Value put_events(Context& ctx, const Call& call, const Value& request) {
  const Value* entries = svc::member(request, "Entries");
  if (!entries || !entries->is_array()) {
    throw validation_error(svc::constraint_message("null", "entries", "Member must not be null"));
  }
  if (entries->empty() || entries->size() > kMaxEntries) {
    throw validation_error(svc::constraint_message(
        "(entries)", "entries",
        "Member must have length less than or equal to 10 and greater than or equal to 1"));
  }
  for (const auto& e : *entries) {
    if (!e.is_object()) throw validation_error("Each entry must be an object.");
  }
  // Drawn before taking the database; a refused entry leaves its id unused.
  std::vector<std::string> ids;
  for (size_t i = 0; i < entries->size(); ++i) ids.push_back(svc::new_uuid());
  return ctx.store(Store::kEvents).transaction([&](Database& db) {
    int64_t now = svc::now_millis();
    Value results = Value::array();
    int64_t failed = 0;
    for (size_t i = 0; i < entries->size(); ++i) {
      const Value& e = (*entries)[i];
      Checked c = check_entry(db, ctx, call.region, e, now);
      if (!c.error.is_null()) {
        ++failed;
        results.push_back(std::move(c.error));
        continue;
      }
      const std::string& id = ids[i];
      insert_event(db, EventRow{call.region, c.bus, id, c.source, c.detail_type, c.detail,
                                c.resources, c.time_ms});
      results.push_back(Value{{"EventId", id}});
    }
    return Value{{"FailedEntryCount", failed}, {"Entries", std::move(results)}};
  });
}

Value events_view(Context& ctx, const Call& call) {
  const std::string* bus = call.query_param("EventBusName");
  return ctx.store(Store::kEvents).transaction([&](Database& db) {
    Value out = Value::array();
    for (const EventRow& e : kept_events(db, bus ? *bus : std::string())) {
      out.push_back(Value{{"EventId", e.event_id},
                          {"EventBusName", e.bus},
                          {"Source", e.source},
                          {"DetailType", e.detail_type},
                          {"Detail", e.detail},
                          {"Resources", Value::parse(e.resources)},
                          {"Time", svc::iso8601(e.time_ms)},
                          {"Region", e.region},
                          {"Account", ctx.account_id}});
    }
    return out;
  });
}

}  // namespace nimbrel::events

namespace nimbrel {

void register_events(Registry& registry) {
  auto json = std::make_unique<JsonService>();
  json->signing_name = "events";
  json->target_prefix = "AWSEvents";
  json->json_version = "1.1";
  json->operations = {
      {"CreateEventBus", events::create_event_bus},
      {"DescribeEventBus", events::describe_event_bus},
      {"ListEventBuses", events::list_event_buses},
      {"DeleteEventBus", events::delete_event_bus},
      {"PutEvents", events::put_events},
  };
  ServiceEntry entry;
  entry.name = "events";
  entry.store = Store::kEvents;
  entry.default_port = 4600;
  entry.json = std::move(json);
  entry.create_schema = events::create_schema;
  entry.views["events"] = events::events_view;
  registry.add(std::move(entry));
}

}  // namespace nimbrel
