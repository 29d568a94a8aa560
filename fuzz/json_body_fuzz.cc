// The JSON reader on arbitrary bytes: it must refuse cleanly or give a value
// that the reply writer encodes and the reader reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/value/value_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tby::Value value;
  try {
    value = tby::platform::json::parse(text);
  } catch (const tby::platform::json::JsonSyntaxError&) {
    return 0;
  }
  std::string encoded;
  try {
    encoded = tby::platform::json::write(value);
  } catch (const tby::platform::json::NonFiniteNumber&) {
    return 0;  // NaN and the infinities are read but never written
  }
  for (unsigned char c : encoded) {
    if (c < 0x20 || c > 0x7e) std::abort();  // the writer is pure printable ASCII
  }
  tby::Value again = tby::platform::json::parse(encoded);
  if (!tby::identical(again, value)) std::abort();
  if (tby::platform::json::write(again) != encoded) std::abort();
  return 0;
}
