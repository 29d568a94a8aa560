#include "nimbrel/control/control.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nimbrel/store/db.h"
#include "nimbrel/store/ddb_store.h"
#include "nimbrel/wire/dispatch.h"
#include "nimbrel/wire/envelope.h"

namespace nimbrel {

namespace {

constexpr std::string_view kPrefix = "/_nimbrel/";

HttpResponse json_reply(int status, const Value& body) {
  HttpResponse resp;
  resp.status = status;
  resp.headers.emplace_back("Content-Type", "application/json");
  resp.body = body.dump(-1, ' ', false, Value::error_handler_t::replace);
  return resp;
}

HttpResponse message_reply(int status, std::string message) {
  Value body = Value::object();
  body["message"] = std::move(message);
  return json_reply(status, body);
}

std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

HttpResponse faults_request(Dispatcher& d, const HttpRequest& req) {
  if (req.method == "GET") {
    Value body = Value::object();
    body["faults"] = d.faults().list();
    return json_reply(200, body);
  }
  if (req.method == "DELETE") {
    Value body = Value::object();
    body["cleared"] = d.faults().clear();
    return json_reply(200, body);
  }
  if (req.method != "POST") return message_reply(405, "use GET, POST or DELETE");
  Value spec = Value::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (spec.is_discarded()) return message_reply(400, "the fault is not well-formed JSON");
  Fault fault;
  try {
    fault = parse_fault(spec);
  } catch (const std::invalid_argument& e) {
    return message_reply(400, e.what());
  }
  if (!d.registry().find(fault.service)) {
    return message_reply(400, "no such service: " + fault.service);
  }
  Value body = Value::object();
  body["fault"] = fault_to_json(fault);
  d.faults().add(std::move(fault));
  return json_reply(200, body);
}

Value switches_json(const Switches& s) {
  Value body = Value::object();
  body["stale_reads"] = s.stale_reads.load();
  body["creating_ms"] = s.creating_ms.load();
  body["scrambled_order"] = s.scrambled_order.load();
  return body;
}

void set_stale_reads(Context& ctx, bool on) {
  // Nothing to undo when it was never on: touching the temporary schema at
  // all would make every later write transaction take its lock too.
  if (on == ctx.switches.stale_reads.load()) return;
  ctx.store(Store::kDynamoDb).transaction([&](Database& db) {
    ddb::set_stale_tracking(db, on);
    ctx.switches.stale_reads.store(on);
  });
}

// The whole body is checked before any switch changes.
HttpResponse switches_request(Dispatcher& d, const HttpRequest& req) {
  Switches& switches = d.context().switches;
  if (req.method == "GET") return json_reply(200, switches_json(switches));
  if (req.method != "POST") return message_reply(405, "use GET or POST");
  Value spec = Value::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!spec.is_object()) return message_reply(400, "the switches are not a JSON object");
  std::optional<bool> stale;
  std::optional<int64_t> creating;
  std::optional<bool> scrambled;
  for (const auto& [name, value] : spec.items()) {
    if (name == "stale_reads" && value.is_boolean()) {
      stale = value.get<bool>();
    } else if (name == "creating_ms" && value.is_number_integer() && value.get<int64_t>() >= 0 &&
               value.get<int64_t>() <= 600000) {
      creating = value.get<int64_t>();
    } else if (name == "scrambled_order" && value.is_boolean()) {
      scrambled = value.get<bool>();
    } else {
      return message_reply(400, fmt::format("bad switch: {}", name));
    }
  }
  if (stale) set_stale_reads(d.context(), *stale);
  if (creating) switches.creating_ms.store(*creating);
  if (scrambled) switches.scrambled_order.store(*scrambled);
  return json_reply(200, switches_json(switches));
}

HttpResponse view_request(Dispatcher& d, const HttpRequest& req, std::string_view rest) {
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return message_reply(404, "no such control path");
  std::string_view service = rest.substr(0, slash);
  std::string_view view = rest.substr(slash + 1);
  const ServiceEntry* entry = d.registry().find(service);
  if (!entry) return message_reply(404, "no such service");
  auto it = entry->views.find(view);
  if (it == entry->views.end()) return message_reply(404, "no such view");
  if (req.method != "GET") return message_reply(405, "use GET");
  Call call = make_call(req, entry->name, "us-east-1");
  try {
    return json_reply(200, it->second(d.context(), call));
  } catch (const ApiError& e) {
    return message_reply(e.status, e.message);
  }
}

}  // namespace

bool is_loopback(std::string_view address) {
  std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool is_control_path(std::string_view path) {
  return path == "/_nimbrel" || path.substr(0, kPrefix.size()) == kPrefix;
}

namespace {

void reset_database(const Registry& registry, const Context& ctx, Database& db) {
  db.transaction([&](Database& tx) {
    std::vector<std::pair<std::string, std::string>> objects;  // (type, name)
    {
      Statement st = tx.prepare(
          "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'view') "
          "AND name NOT LIKE 'sqlite_%'");
      while (st.step()) objects.emplace_back(st.text(0), st.text(1));
    }
    bool has_sequence = false;
    {
      Statement st = tx.prepare("SELECT 1 FROM sqlite_master WHERE name = 'sqlite_sequence'");
      has_sequence = st.step();
      st.run();
    }
    for (const char* kind : {"view", "table"}) {
      for (const auto& [type, name] : objects) {
        if (type == kind) tx.exec(fmt::format("DROP {} IF EXISTS {}", kind, quote_ident(name)));
      }
    }
    if (has_sequence) tx.exec("DELETE FROM sqlite_sequence");
    for (const auto& entry : registry.all()) {
      if (entry->create_schema && &ctx.store(entry->store) == &db) entry->create_schema(tx);
    }
    for (const auto& entry : registry.all()) {
      if (entry->reset && &ctx.store(entry->store) == &db) entry->reset(tx);
    }
  });
}

}  // namespace

void reset_all(const Registry& registry, const Context& ctx) {
  std::vector<Database*> done;
  for (size_t i = 0; i < static_cast<size_t>(Store::kCount); ++i) {
    Database& db = ctx.store(static_cast<Store>(i));
    if (std::find(done.begin(), done.end(), &db) != done.end()) continue;
    done.push_back(&db);
    reset_database(registry, ctx, db);
  }
}

HttpResponse handle_control(Dispatcher& d, const HttpRequest& req, const Peer& peer) {
  if (!is_loopback(peer.address)) {
    return message_reply(403, "the control endpoint answers loopback peers only");
  }
  if (req.header("Origin")) {
    return message_reply(403, "the control endpoint answers no request from a web page");
  }
  if (req.header(kControlHeader).value_or("") != "1") {
    return message_reply(403, "the control endpoint needs the header X-Nimbrel-Control: 1");
  }
  std::string_view path = req.path;
  std::string_view rest = path.size() > kPrefix.size() ? path.substr(kPrefix.size()) : "";
  try {
    if (rest == "health") {
      Value body = Value::object();
      body["status"] = "ok";
      return json_reply(200, body);
    }
    if (rest == "stats") return json_reply(200, d.stats_json());
    if (rest == "faults") return faults_request(d, req);
    if (rest == "switches") return switches_request(d, req);
    if (rest == "reset") {
      if (req.method != "POST") return message_reply(405, "use POST");
      d.faults().clear();
      set_stale_reads(d.context(), false);
      d.context().switches.creating_ms.store(0);
      d.context().switches.scrambled_order.store(false);
      reset_all(d.registry(), d.context());
      Value body = Value::object();
      body["status"] = "ok";
      return json_reply(200, body);
    }
    return view_request(d, req, rest);
  } catch (const std::exception& e) {
    return message_reply(500, e.what());
  }
}

}  // namespace nimbrel
