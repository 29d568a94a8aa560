#include "nimbrel/ops/query_form.h"

#include "nimbrel/ops/service_util.h"

namespace nimbrel::svc {

std::optional<FormIndex> form_index(std::string_view key, std::string_view prefix) {
  if (key.size() <= prefix.size() + 1 || key.substr(0, prefix.size()) != prefix ||
      key[prefix.size()] != '.') {
    return std::nullopt;
  }
  std::string_view rest = key.substr(prefix.size() + 1);
  auto dot = rest.find('.');
  auto n = parse_int(rest.substr(0, dot));
  if (!n || *n < 1) return std::nullopt;
  if (dot == std::string_view::npos) return FormIndex{*n, std::string(), false};
  return FormIndex{*n, std::string(rest.substr(dot + 1)), true};
}

void FormAttributes::add(int64_t n, std::string_view rest, const std::string& value) {
  Value& entry = entries_[n];
  if (rest == "Name") {
    entry["Name"] = value;
  } else if (rest.substr(0, 6) == "Value.") {
    entry["Value"][std::string(rest.substr(6))] = value;
  }
}

Value FormAttributes::by_name() const {
  Value out = Value::object();
  for (const auto& [n, entry] : entries_) {
    out[entry.value("Name", "")] = entry.contains("Value") ? entry["Value"] : Value::object();
  }
  return out;
}

}  // namespace nimbrel::svc
