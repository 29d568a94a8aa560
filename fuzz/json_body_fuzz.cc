// The request-body reader on arbitrary bytes: it must refuse cleanly or give
// a value that the reply writer encodes and the reader reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/porchlight/porchlight_json.h"
#include "platform/value/value_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tby::Value value;
  try {
    value = tby::porchlight::parse_json_text(text);
  } catch (const tby::porchlight::JsonSyntaxError&) {
    return 0;
  }
  std::string encoded;
  try {
    encoded = tby::porchlight::encode_reply_json(value);
  } catch (const tby::porchlight::NonFiniteNumber&) {
    return 0;  // NaN and the infinities are read but never written
  }
  for (unsigned char c : encoded) {
    if (c < 0x20 || c > 0x7e) std::abort();  // the writer is pure printable ASCII
  }
  tby::Value again = tby::porchlight::parse_json_text(encoded);
  if (!tby::identical(again, value)) std::abort();
  if (tby::porchlight::encode_reply_json(again) != encoded) std::abort();
  return 0;
}
