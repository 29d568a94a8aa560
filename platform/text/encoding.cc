#include "platform/text/encoding.h"

#include <array>

#include "platform/errors/errors.h"

namespace tby::platform::text {
namespace {

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int kNotInAlphabet = -1;

constexpr std::array<std::int8_t, 256> reverse_table(std::string_view chars) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = kNotInAlphabet;
  for (size_t i = 0; i < chars.size(); ++i) {
    table[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kStandardReverse = reverse_table(kStandardChars);
constexpr auto kUrlSafeReverse = reverse_table(kUrlSafeChars);

std::string encode(const unsigned char* data, size_t n, Base64Options options) {
  const std::string_view chars =
      options.alphabet == Base64Alphabet::kUrlSafe ? kUrlSafeChars : kStandardChars;
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    out.push_back(chars[(v >> 6) & 63]);
    out.push_back(chars[v & 63]);
  }
  if (const size_t rest = n - i; rest > 0) {
    const std::uint32_t v = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (rest == 2) out.push_back(chars[(v >> 6) & 63]);
    if (options.padded) out.append(3 - rest, '=');
  }
  return out;
}

}  // namespace

std::string encode_base64(std::string_view bytes, Base64Options options) {
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), options);
}

std::string encode_base64(std::span<const std::uint8_t> bytes, Base64Options options) {
  return encode(bytes.data(), bytes.size(), options);
}

std::optional<std::string> decode_base64(std::string_view text, Base64Options options) {
  const auto& table =
      options.alphabet == Base64Alphabet::kUrlSafe ? kUrlSafeReverse : kStandardReverse;
  std::string_view data = text;
  if (options.padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && !data.empty() && data.back() == '=') {
      data.remove_suffix(1);
      ++pad;
    }
    // One pad stands after three characters of a group, two after two.
    if (pad != 0 && data.size() % 4 + pad != 4) return std::nullopt;
  }
  if (data.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  size_t in_group = 0;
  for (char c : data) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v == kNotInAlphabet) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++in_group == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      in_group = 0;
    }
  }
  if (in_group == 2) {
    if ((acc & 0x0F) != 0 && !options.ignore_unused_bits) return std::nullopt;
    out.push_back(static_cast<char>((acc >> 4) & 0xFF));
  } else if (in_group == 3) {
    if ((acc & 0x03) != 0 && !options.ignore_unused_bits) return std::nullopt;
    out.push_back(static_cast<char>((acc >> 10) & 0xFF));
    out.push_back(static_cast<char>((acc >> 2) & 0xFF));
  }
  return out;
}

std::string decode_base64_or_throw(std::string_view text, const std::string& code,
                                   Base64Options options) {
  std::optional<std::string> bytes = decode_base64(text, options);
  if (!bytes) throw InvalidValue(code);
  return std::move(*bytes);
}

std::string encode_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* at = out.data();
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    *at++ = kDigits[b >> 4];
    *at++ = kDigits[b & 0x0F];
  }
  return out;
}

std::optional<std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]);
    const int lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string decode_hex_or_throw(std::string_view text, const std::string& code) {
  std::optional<std::string> bytes = decode_hex(text);
  if (!bytes) throw InvalidValue(code);
  return std::move(*bytes);
}

}  // namespace tby::platform::text
