// The store as the modules use it: the transaction block, record
// operations, queries and counters, the audit chain, sealing and keyed
// tokens, document objects; and, for the host, tests and benchmarks, the
// start-up, the seed and the reset. Modules include this header, not the
// parts. The transaction internals and the service clients stay inside the
// store (cloudhold_internal.h).
#pragma once

#include "app/cloudhold/cloudhold_atomic.h"
#include "app/cloudhold/cloudhold_audit.h"
#include "app/cloudhold/cloudhold_boot.h"
#include "app/cloudhold/cloudhold_crypto.h"
#include "app/cloudhold/cloudhold_docs.h"
#include "app/cloudhold/cloudhold_facade.h"
#include "app/cloudhold/cloudhold_records.h"
#include "app/cloudhold/cloudhold_seed.h"
#include "app/rowshape/rowshape.h"

namespace tby::cloudhold {

// The support names the domain modules reach through the store.
using rowshape::add_days;
using rowshape::add_hours;
using rowshape::add_months;
using rowshape::age_band;
using rowshape::age_months;
using rowshape::AUDIT_HEAD_SK;
using rowshape::clamp_as_of;
using rowshape::DEFAULT_LIST_LIMIT;
using rowshape::ENTITY_PK_MAP;
using rowshape::err_code;
using rowshape::new_access_key;
using rowshape::new_id;
using rowshape::new_party_ref;
using rowshape::new_subject_ref;
using rowshape::parse_date;
using rowshape::parse_ir_timestamp;
using rowshape::parse_iso;
using rowshape::S3_BUCKET;
using rowshape::S3_WORM_BUCKET;
using rowshape::SEED_SENTINEL;
using rowshape::SEQUENCES_TABLE;
using rowshape::TABLE_GSIS;
using rowshape::TABLES;
using rowshape::utc_now;
using rowshape::validate_limit;
using rowshape::validate_offset;
using tby::StoreConflict;
using tby::StoreUnavailable;

}  // namespace tby::cloudhold
