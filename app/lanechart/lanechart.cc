// The route matcher and the lookups over the route table.
#include "app/lanechart/lanechart.h"

#include <algorithm>
#include <array>

#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace tby::lanechart {
namespace {

namespace text = tby::platform::text;

// The text tables of the route rows, parsed once into lookups by number.
struct Lookups {
  std::array<std::optional<KeySet>, kLastRoute + 1> body_keys;
  std::array<std::vector<OneWordField>, kLastRoute + 1> one_word;
  std::vector<size_t> pattern_slashes;  // by row of route_patterns()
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
  for (const RouteRow& row : route_patterns()) {
    out.pattern_slashes.push_back(
        static_cast<size_t>(std::count(row.pattern.begin(), row.pattern.end(), '/')));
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
  return !word.empty() && !text::contains_space(word);
}

}  // namespace

namespace detail {

namespace {

struct Capture {
  std::string_view name;
  std::string_view value;
};
constexpr size_t kMaxCaptures = 4;

// Matches segment by segment, keeping captures as views so that a row that
// fails half-way costs no allocation. REQUIRES: equal numbers of "/".
bool match_views(std::string_view pattern, std::string_view path,
                 std::array<Capture, kMaxCaptures>& caps, size_t& ncaps) {
  ncaps = 0;
  bool more = true;
  while (more) {
    bool path_more = false;
    std::string_view want = next_segment(pattern, more);
    std::string_view got = next_segment(path, path_more);
    if (braced(want)) {
      if (got.empty() || braced(got) || ncaps == kMaxCaptures) return false;
      caps[ncaps++] = {want.substr(1, want.size() - 2), got};
    } else if (want != got) {
      return false;
    }
  }
  return true;
}

RouteParams to_params(const std::array<Capture, kMaxCaptures>& caps, size_t ncaps) {
  RouteParams params;
  for (size_t i = 0; i < ncaps; ++i) params[std::string(caps[i].name)] = std::string(caps[i].value);
  return params;
}

size_t slashes(std::string_view text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '/'));
}

}  // namespace

std::optional<RouteParams> match_segments(std::string_view pattern, std::string_view path) {
  if (slashes(pattern) != slashes(path)) return std::nullopt;
  std::array<Capture, kMaxCaptures> caps;
  size_t ncaps = 0;
  if (!match_views(pattern, path, caps, ncaps)) return std::nullopt;
  return to_params(caps, ncaps);
}

}  // namespace detail

std::optional<RouteMatch> match_route(std::string_view method, std::string_view path) {
  std::string_view cleaned = clean_path(path);
  size_t path_slashes = detail::slashes(cleaned);
  const auto& rows = route_patterns();
  const auto& row_slashes = lookups().pattern_slashes;
  std::array<detail::Capture, detail::kMaxCaptures> caps;
  size_t ncaps = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const RouteRow& row = rows[i];
    if (row_slashes[i] != path_slashes || row.method != method) continue;
    if (detail::match_views(row.pattern, cleaned, caps, ncaps)) {
      return RouteMatch{row.route_no, detail::to_params(caps, ncaps)};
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
