// nimbrel's databases: one per Store (core/api.h), each with its own lock.
//
// In memory by default. With a data directory, DynamoDB keeps DIR/nimbrel.db,
// the file every service shared before each had its own, and every other
// store keeps DIR/<store>.db. Opening a directory written when they shared
// it moves each service's tables out of nimbrel.db into the service's own
// file: copied in one transaction of the new file, then dropped from the old
// one, so a stop between the two only copies them again on the next start.
// DynamoDB's lookups run beside each other (Reads::kBeside), so in memory
// its store holds at most about 2 GiB; the others have no cap but memory.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "nimbrel/core/api.h"
#include "nimbrel/store/db.h"

namespace nimbrel {

class Stores {
 public:
  // Opens every store and creates each registered service's schema in its
  // own. Throws std::runtime_error (SQLite, files).
  Stores(const std::string& dir, const Registry& registry);
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  Database& get(Store s) { return *dbs_[static_cast<size_t>(s)]; }
  // Points the context's stores at these databases.
  void attach(Context& ctx);

 private:
  std::array<std::unique_ptr<Database>, static_cast<size_t>(Store::kCount)> dbs_;
};

}  // namespace nimbrel
