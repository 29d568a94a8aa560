#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/validation/validation.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::validation {
namespace {

using platform::text::is_ascii_alnum;

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The key's words, lower-cased (ASCII only: secret names are English words).
std::vector<std::string> key_words(std::string_view key) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!is_ascii_alnum(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    if (is_ascii_upper(c) && i > 0 && is_ascii_alnum(key[i - 1]) && !is_ascii_upper(key[i - 1]) &&
        !word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    word.push_back(ascii_lower(c));
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_secret_word(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "pin",     "pins",     "password", "passwords", "passwd", "passcode", "passcodes",
      "secret",  "secrets",  "token",    "tokens",    "accesskey", "accesskeys"};
  for (std::string_view s : kWords) {
    if (w == s) return true;
  }
  return false;
}

Value scrub_value(const Value& value, int depth);

Value scrub_map(const Value& map, int depth) {
  Value out = Value::object();
  for (auto it = map.begin(); it != map.end(); ++it) {
    std::string key = platform::text::repair_utf8(it.key());
    if (is_secret_key(key)) {
      out[key] = std::string(kSecretMask);
    } else {
      out[key] = scrub_value(it.value(), depth + 1);
    }
  }
  return out;
}

Value scrub_value(const Value& value, int depth) {
  switch (value.type()) {
    case Value::value_t::object:
      if (depth > kMaxScrubDepth) return std::string(kTooDeep);
      return scrub_map(value, depth);
    case Value::value_t::array: {
      if (depth > kMaxScrubDepth) return std::string(kTooDeep);
      Value out = Value::array();
      for (const Value& item : value) out.push_back(scrub_value(item, depth + 1));
      return out;
    }
    case Value::value_t::string:
      return platform::text::repair_utf8(value.get_ref<const std::string&>());
    case Value::value_t::binary:
      return text_form(value);
    case Value::value_t::discarded:
      return nullptr;
    default:
      return value;
  }
}

}  // namespace

bool is_secret_key(std::string_view key) {
  // Two words in a row that name a secret together: an access key, a pickup
  // pass code, wrapped key material.
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"access", "key"}, {"pass", "code"}, {"wrapped", "key"}};
  const std::vector<std::string> words = key_words(key);
  for (size_t i = 0; i < words.size(); ++i) {
    if (is_secret_word(words[i])) return true;
    if (i + 1 == words.size()) break;
    const std::string& next = words[i + 1];
    for (const auto& [first, second] : kPairs) {
      if (words[i] == first && (next == second || next == std::string(second) + "s")) return true;
    }
  }
  return false;
}

Value scrub_dict(const Value& fields) {
  if (!fields.is_object()) throw WrongType("not_a_map");
  return scrub_map(fields, 1);
}

}  // namespace tby::validation
