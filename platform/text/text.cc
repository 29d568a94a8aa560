#include "platform/text/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <new>
#include <vector>

#include "platform/text/encoding.h"

namespace tby::platform::text {

bool is_space(char32_t cp) noexcept {
  if (cp <= 0x20) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

Utf8Step decode_utf8_at(std::string_view text, size_t pos) noexcept {
  if (pos >= text.size()) return {kReplacementChar, 0, false};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};

  size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;         // overlong
    if (b0 == 0xED) hi = 0x9F;         // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;         // overlong
    if (b0 == 0xF4) hi = 0x8F;         // above U+10FFFF
  } else {
    return {kReplacementChar, 1, false};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (pos + k >= text.size()) return {kReplacementChar, k, false};
    const unsigned char b = byte(pos + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {kReplacementChar, k, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (size_t pos = 0; pos < text.size();) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) { ++pos; continue; }
    const Utf8Step step = decode_utf8_at(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Four hex digits after "\u"; `at` moves past each digit it reads.
JsonEscape read_hex4(const char*& at, const char* end, unsigned& value) {
  if (end - at < 4) return JsonEscape::kShortHex;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit_value(*at++);
    if (d < 0) return JsonEscape::kBadHex;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return JsonEscape::kDecoded;
}

}  // namespace

JsonEscape decode_json_escape(const char*& at, const char* end, std::string& out) {
  switch (*at++) {
    case '"': out.push_back('"'); return JsonEscape::kDecoded;
    case '\\': out.push_back('\\'); return JsonEscape::kDecoded;
    case '/': out.push_back('/'); return JsonEscape::kDecoded;
    case 'b': out.push_back('\b'); return JsonEscape::kDecoded;
    case 'f': out.push_back('\f'); return JsonEscape::kDecoded;
    case 'n': out.push_back('\n'); return JsonEscape::kDecoded;
    case 'r': out.push_back('\r'); return JsonEscape::kDecoded;
    case 't': out.push_back('\t'); return JsonEscape::kDecoded;
    case 'u': break;
    default: return JsonEscape::kUnknown;
  }
  unsigned cp = 0;
  if (JsonEscape r = read_hex4(at, end, cp); r != JsonEscape::kDecoded) return r;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return JsonEscape::kLoneLow;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - at < 2 || at[0] != '\\' || at[1] != 'u') return JsonEscape::kLoneHigh;
    at += 2;
    unsigned low = 0;
    if (JsonEscape r = read_hex4(at, end, low); r != JsonEscape::kDecoded) return r;
    if (low < 0xDC00 || low > 0xDFFF) return JsonEscape::kLoneHigh;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, static_cast<char32_t>(cp));
  return JsonEscape::kDecoded;
}

size_t code_point_length(std::string_view text) noexcept {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) { ++pos; continue; }
    pos += decode_utf8_at(text, pos).length;
  }
  return count;
}

std::string_view lstrip(std::string_view text) noexcept {
  size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_at(text, pos);
    if (!step.valid || !is_space(step.cp)) break;
    pos += step.length;
  }
  return text.substr(pos);
}

std::string_view rstrip(std::string_view text) noexcept {
  // Walk forwards: stepping backwards through ill-formed bytes is ambiguous.
  size_t keep = 0;
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    pos += step.length;
    if (!step.valid || !is_space(step.cp)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view strip(std::string_view text) noexcept { return rstrip(lstrip(text)); }

bool is_blank(std::string_view text) noexcept { return lstrip(text).empty(); }

bool contains_space(std::string_view text) noexcept {
  for (size_t pos = 0; pos < text.size();) {
    Utf8Step step = decode_utf8_at(text, pos);
    if (step.valid && is_space(step.cp)) return true;
    pos += step.length;
  }
  return false;
}

std::string repair_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    Utf8Step step = decode_utf8_at(text, pos);
    if (step.valid) {
      out.append(text.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacementChar);
    }
    pos += step.length;
  }
  return out;
}

namespace {

char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals_at(std::string_view hay, size_t pos, std::string_view needle) noexcept {
  for (size_t i = 0; i < needle.size(); ++i) {
    if (ascii_lower(hay[pos + i]) != ascii_lower(needle[i])) return false;
  }
  return true;
}

}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && iequals_at(a, 0, b);
}

bool icontains_ascii(std::string_view hay, std::string_view needle) noexcept {
  if (needle.size() > hay.size()) return false;
  for (size_t pos = 0; pos + needle.size() <= hay.size(); ++pos) {
    if (iequals_at(hay, pos, needle)) return true;
  }
  return false;
}

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Decodes into UTF-16 for ICU with the same maximal-subpart rule as above.
std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    pos += step.length;
    if (step.cp >= 0x10000) {
      const char32_t v = step.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(step.cp));
    }
  }
  return out;
}

std::string from_utf16(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, cp);
  }
  return out;
}

using IcuMapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, IcuMapping mapping) {
  const std::u16string src = to_utf16(text);
  std::u16string dest(src.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = mapping(reinterpret_cast<UChar*>(dest.data()),
                              static_cast<int32_t>(dest.size()),
                              reinterpret_cast<const UChar*>(src.data()),
                              static_cast<int32_t>(src.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      dest.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    // Case mapping of well-formed UTF-16 fails only when memory runs out.
    if (U_FAILURE(status)) throw std::bad_alloc();
    dest.resize(static_cast<size_t>(n));
    return from_utf16(dest);
  }
  throw std::bad_alloc();
}

int32_t icu_lower(UChar* dest, int32_t cap, const UChar* src, int32_t len, UErrorCode* status) {
  return u_strToLower(dest, cap, src, len, "", status);
}

int32_t icu_fold(UChar* dest, int32_t cap, const UChar* src, int32_t len, UErrorCode* status) {
  return u_strFoldCase(dest, cap, src, len, U_FOLD_CASE_DEFAULT, status);
}

}  // namespace

std::string lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return map_case(text, icu_lower);
}

std::string casefold(std::string_view text) {
  // Folding maps ASCII exactly as lower-casing does.
  if (is_ascii(text)) return lower(text);
  return map_case(text, icu_fold);
}

}  // namespace tby::platform::text
