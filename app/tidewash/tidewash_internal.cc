#include "app/tidewash/tidewash_internal.h"

#include "app/rowshape/rowshape.h"

namespace tby::tidewash::internal {

void rethrow_mapped(const char* code) {
  std::exception_ptr failure = std::current_exception();
  if (rowshape::is_conn_error(failure)) throw rowshape::StoreUnavailable(code, failure);
  std::rethrow_exception(failure);
}

std::string current_code() { return rowshape::err_code(std::current_exception()); }

bool is_one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  if (code.empty()) return false;
  for (std::string_view c : codes) {
    if (code == c) return true;
  }
  return false;
}

}  // namespace tby::tidewash::internal
