// The route matcher and the lookups over the route table.
#include "app/lanechart/lanechart.h"

#include <algorithm>

#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace tby::lanechart {
namespace {

namespace text = tby::platform::text;

// The text tables of the route rows, parsed once into lookups by number.
struct Lookups {
  std::array<std::optional<KeySet>, kLastRoute + 1> body_keys;
  std::array<std::vector<OneWordField>, kLastRoute + 1> one_word;
};

template <class Fn>
void for_each_word(std::string_view words, Fn&& fn) {
  while (!words.empty()) {
    size_t space = words.find(' ');
    std::string_view word = words.substr(0, space);
    if (!word.empty()) fn(word);
    if (space == std::string_view::npos) break;
    words.remove_prefix(space + 1);
  }
}

Lookups build_lookups() {
  Lookups out;
  for (const detail::RouteRow& row : detail::route_patterns()) {
    if (row.body_keys) {
      KeySet& keys = out.body_keys[row.route_no].emplace();
      for_each_word(*row.body_keys, [&](std::string_view key) { keys.insert(key); });
    }
    for_each_word(row.one_word, [&](std::string_view item) {
      size_t eq = item.find('=');
      out.one_word[row.route_no].push_back({item.substr(0, eq), item.substr(eq + 1)});
    });
  }
  return out;
}

const Lookups& lookups() {
  static const Lookups built = build_lookups();
  return built;
}

bool is_route_no(int route_no) { return route_no >= kFirstRoute && route_no <= kLastRoute; }

std::string_view clean_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? std::string_view("/") : path;
}

bool braced(std::string_view segment) {
  return !segment.empty() && segment.front() == '{' && segment.back() == '}';
}

// Splits off the text before the next "/" (all of it when there is none).
std::string_view next_segment(std::string_view& rest, bool& more) {
  size_t slash = rest.find('/');
  std::string_view segment = rest.substr(0, slash);
  more = slash != std::string_view::npos;
  rest.remove_prefix(more ? slash + 1 : rest.size());
  return segment;
}

bool is_one_word(const Value& value) {
  if (!value.is_string()) return false;
  const std::string& word = value.get_ref<const std::string&>();
  if (word.empty()) return false;
  for (size_t pos = 0; pos < word.size();) {
    text::Utf8Step step = text::decode_utf8_at(word, pos);
    if (step.valid && text::is_space(step.cp)) return false;
    pos += step.length;
  }
  return true;
}

}  // namespace

namespace detail {

std::optional<RouteParams> match_segments(std::string_view pattern, std::string_view path) {
  if (std::count(pattern.begin(), pattern.end(), '/') !=
      std::count(path.begin(), path.end(), '/')) {
    return std::nullopt;
  }
  RouteParams params;
  bool more = true;
  while (more) {
    bool path_more = false;
    std::string_view want = next_segment(pattern, more);
    std::string_view got = next_segment(path, path_more);
    if (braced(want)) {
      if (got.empty() || braced(got)) return std::nullopt;
      params[std::string(want.substr(1, want.size() - 2))] = std::string(got);
    } else if (want != got) {
      return std::nullopt;
    }
  }
  return params;
}

}  // namespace detail

std::optional<RouteMatch> match_route(std::string_view method, std::string_view path) {
  std::string_view cleaned = clean_path(path);
  for (const detail::RouteRow& row : detail::route_patterns()) {
    if (row.method != method) continue;
    if (std::optional<RouteParams> params = detail::match_segments(row.pattern, cleaned)) {
      return RouteMatch{row.route_no, std::move(*params)};
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> allowed_methods(std::string_view path) {
  std::vector<std::string_view> methods;
  for (std::string_view method : kProbeMethods) {
    if (match_route(method, path)) methods.push_back(method);
  }
  return methods;
}

const KeySet* allowed_body_keys(int route_no) noexcept {
  if (!is_route_no(route_no)) return nullptr;
  const std::optional<KeySet>& keys = lookups().body_keys[route_no];
  return keys ? &*keys : nullptr;
}

void check_body_keys(int route_no, const Value& body) {
  const KeySet* allowed = allowed_body_keys(route_no);
  if (allowed == nullptr || !body.is_object()) return;
  for (const auto& [key, value] : body.items()) {
    bool point_in_time =
        std::find(kPointInTimeKeys.begin(), kPointInTimeKeys.end(), key) != kPointInTimeKeys.end();
    if (!point_in_time && allowed->find(key) == allowed->end()) throw BadRequest("unknown_field");
  }
}

std::span<const OneWordField> optional_one_word_fields(int route_no) noexcept {
  if (!is_route_no(route_no)) return {};
  return lookups().one_word[route_no];
}

void validate_optional_one_word_body(int route_no, const Value& body) {
  if (!body.is_object()) return;
  for (const OneWordField& field : optional_one_word_fields(route_no)) {
    auto it = body.find(field.field);
    if (it != body.end() && !is_one_word(*it)) throw BadRequest(std::string(field.code));
  }
}

bool is_entity_id(std::string_view text, std::string_view prefix) noexcept {
  constexpr size_t kMinDigits = 4;
  if (text.size() < prefix.size() + 1 + kMinDigits || text.substr(0, prefix.size()) != prefix ||
      text[prefix.size()] != '-') {
    return false;
  }
  std::string_view digits = text.substr(prefix.size() + 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace tby::lanechart
