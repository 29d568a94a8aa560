// SNS in the query protocol: a form-encoded POST (Action, Version and the
// members, nested ones flattened as "Attributes.entry.N.key"), an XML reply
// <ActionResponse><ActionResult>...</ActionResult></ActionResponse>.
#include <fmt/format.h>

#include <pugixml.hpp>

#include "platform/aws/clients.h"
#include "platform/aws/transport.h"

namespace tby::platform::aws {
namespace {

constexpr std::string_view kVersion = "2010-03-31";

using Form = std::vector<std::pair<std::string, std::string>>;

std::string text_of(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// Flattens one request member the way SNS names its parameters.
void flatten(Form& form, const std::string& name, const Value& v) {
  if (name == "MessageAttributes" && v.is_object()) {
    int i = 0;
    for (const auto& [attr, value] : v.items()) {
      std::string p = fmt::format("MessageAttributes.entry.{}.", ++i);
      form.emplace_back(p + "Name", attr);
      for (const auto& [field, fv] : value.items()) form.emplace_back(p + "Value." + field, text_of(fv));
    }
  } else if (v.is_object()) {
    int i = 0;
    for (const auto& [key, value] : v.items()) {
      std::string p = fmt::format("{}.entry.{}.", name, ++i);
      form.emplace_back(p + "key", key);
      form.emplace_back(p + "value", text_of(value));
    }
  } else if (v.is_array()) {
    int i = 0;
    for (const auto& item : v) {
      std::string p = fmt::format("{}.member.{}", name, ++i);
      if (item.is_object()) {
        for (const auto& [field, fv] : item.items()) form.emplace_back(p + "." + field, text_of(fv));
      } else {
        form.emplace_back(p, text_of(item));
      }
    }
  } else if (!v.is_null()) {
    form.emplace_back(name, text_of(v));
  }
}

// The result element's simple children as string members.
Value result_members(const std::string& body, std::string_view action) {
  pugi::xml_document doc;
  Value out = Value::object();
  if (!doc.load_buffer(body.data(), body.size())) return out;
  std::string response = fmt::format("{}Response", action);
  std::string result = fmt::format("{}Result", action);
  for (pugi::xml_node child : doc.child(response.c_str()).child(result.c_str()).children()) {
    if (child.type() == pugi::node_element) out[child.name()] = child.child_value();
  }
  return out;
}

}  // namespace

struct Sns::Impl {
  Transport transport;

  Value call(std::string_view action, const Value& request) {
    Form form{{"Action", std::string(action)}, {"Version", std::string(kVersion)}};
    if (request.is_object()) {
      for (const auto& [name, value] : request.items()) flatten(form, name, value);
    }
    HttpRequest req;
    req.method = "POST";
    req.path = "/";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    for (const auto& [k, v] : form) {
      if (!req.body.empty()) req.body.push_back('&');
      req.body.append(uri_encode(k)).append("=").append(uri_encode(v));
    }
    HttpResponse reply = transport.send(action, std::move(req));
    return result_members(reply.body, action);
  }
};

Sns::Sns(ClientConfig cfg) : impl_(std::make_unique<Impl>(Impl{Transport(std::move(cfg), "sns")})) {}
Sns::~Sns() = default;

Value Sns::create_topic(const Value& r) { return impl_->call("CreateTopic", r); }
Value Sns::publish(const Value& r) { return impl_->call("Publish", r); }

}  // namespace tby::platform::aws
