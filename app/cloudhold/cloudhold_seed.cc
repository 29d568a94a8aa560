/*
 * Fills the store with demo data and empties it again: seed_all hands the seeder a client and the
 * store's own encryption, token and upload calls as callbacks, and reset_store clears tables,
 * buckets and cached state in that order.
 */
#include "app/cloudhold/cloudhold_seed.h"

#include <mutex>
#include <string>

#include "app/cloudhold/cloudhold_internal.h"
#include "app/rowshape/rowshape.h"
#include "app/sproutbed/sproutbed.h"
#include "app/tidewash/tidewash.h"
#include "platform/errors/errors.h"

namespace tby::cloudhold {

void seed_all() {
  ensure_ready();
  sproutbed::EncFn enc = [](std::string_view plaintext, std::string_view aad) {
    return encrypt_pii(plaintext, aad);
  };
  sproutbed::HmacFn token = [](std::string_view corp, std::string_view purpose,
                               std::string_view value) {
    return hmac_token(corp, purpose, value);
  };
  sproutbed::S3PutFn put = [](std::string_view corp, std::string_view child,
                              std::string_view document, std::string_view data,
                              std::string_view ctype) {
    return s3_put_bytes(corp, child, document, data, ctype);
  };
  sproutbed::seed_alpha_corp(ddb(), rowshape::PROVISIONED_TABLES, rowshape::SEQUENCES_TABLE,
                             rowshape::SEED_SENTINEL, enc, token, put);
}

void reset_store(std::string_view corp_id) {
  // Held across all steps, so a start-up that needs this lock cannot run against half-emptied
  // tables.
  std::lock_guard<std::recursive_mutex> hold(boot_lock());
  tidewash::wipe_all_tables([] { return ddb(); }, rowshape::PROVISIONED_TABLES,
                            rowshape::SEQUENCES_TABLE, corp_id);
  // The slash ends the corp id: corp-a gives corp-a/, which does not match the objects of corp-ab.
  // Without a corp the purges cover both buckets whole.
  const std::string prefix = corp_id.empty() ? std::string() : std::string(corp_id) + "/";
  tidewash::purge_s3_bucket([] { return s3(); }, rowshape::S3_BUCKET, prefix);
  tidewash::purge_s3_bucket([] { return s3(); }, rowshape::S3_WORM_BUCKET, prefix);
  store.reset_cache();  // takes the boot lock again; it is re-entrant
}

}  // namespace tby::cloudhold
