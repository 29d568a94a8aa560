// The outcome of a call as one comparable string, so that a table of cases
// can hold successes and errors alike. Thread-safe as the call is.
#pragma once

#include <string>

#include "platform/aws/clients.h"
#include "platform/errors/errors.h"

namespace tby::testing {

// "ok", or the kind and code of the AppError the call raised:
// "bad:<code>" (BadRequest), "value:" (InvalidValue), "not_found:",
// "permission:" (PermissionDenied), "type:" (WrongType), "conflict:"
// (StoreConflict), "unavailable:" (StoreUnavailable), "runtime:" (any other
// RuntimeFailure); "aws:<code>" for an AwsError that got through the store
// unmapped. Any other exception propagates.
template <class F>
std::string outcome(F&& f) {
  try {
    f();
  } catch (const BadRequest& e) {
    return "bad:" + e.code();
  } catch (const InvalidValue& e) {
    return "value:" + e.code();
  } catch (const NotFound& e) {
    return "not_found:" + e.code();
  } catch (const PermissionDenied& e) {
    return "permission:" + e.code();
  } catch (const WrongType& e) {
    return "type:" + e.code();
  } catch (const StoreConflict& e) {
    return "conflict:" + e.code();
  } catch (const StoreUnavailable& e) {
    return "unavailable:" + e.code();
  } catch (const RuntimeFailure& e) {
    return "runtime:" + e.code();
  } catch (const platform::aws::AwsError& e) {
    return "aws:" + e.code();
  }
  return "ok";
}

}  // namespace tby::testing
