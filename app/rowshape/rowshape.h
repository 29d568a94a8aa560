// The store's shared support: vocabulary and error classification, the
// canonical clock and dates, paging and identifiers, the record codec, the
// hashed JSON text forms, the audit-chain, sealed-field and dedupe texts,
// the stored field order of every record type, the derived presence rows,
// and the field order and list order of rows going out. Modules include this
// header, not the parts.
#pragma once

#include "app/rowshape/rowshape_clock.h"
#include "app/rowshape/rowshape_codec.h"
#include "app/rowshape/rowshape_json.h"
#include "app/rowshape/rowshape_paging.h"
#include "app/rowshape/rowshape_records.h"
#include "app/rowshape/rowshape_rows.h"
#include "app/rowshape/rowshape_records_presence.h"
#include "app/rowshape/rowshape_records_replays.h"
#include "app/rowshape/rowshape_texts.h"
#include "app/rowshape/rowshape_vocab.h"
