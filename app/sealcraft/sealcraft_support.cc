// The shared helpers of sealcraft: error classification and reply members,
// taken from rowshape and platform/text.
#include <exception>

#include "app/rowshape/rowshape.h"
#include "app/sealcraft/sealcraft_internal.h"
#include "platform/text/text.h"
#include "platform/value/value_helpers.h"

namespace tby::sealcraft::detail {

bool is_absent(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return true;
  auto it = obj.find(key);
  return it == obj.end() || !truthy(*it);
}

std::string member_text(const Value& obj, std::string_view key) {
  if (is_absent(obj, key)) return {};
  return text_form(*obj.find(key));
}

bool is_utf8(std::string_view text) { return platform::text::is_valid_utf8(text); }

std::string_view strip_space(std::string_view text) { return platform::text::strip(text); }

std::string error_code_of(const std::exception& e) { return rowshape::err_code(e); }

bool is_unavailable(const std::exception& e) { return rowshape::is_conn_error(e); }

void rethrow_mapped() {
  try {
    throw;
  } catch (const StoreUnavailable&) {
    throw;
  } catch (const std::exception& e) {
    if (rowshape::is_conn_error(e)) {
      throw StoreUnavailable("sim_unavailable", std::current_exception());
    }
    throw;
  }
}

}  // namespace tby::sealcraft::detail
