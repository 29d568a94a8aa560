// nimbrel's DynamoDB: one function per operation, request and reply shaped
// as DynamoDB's JSON 1.0 API ("DynamoDB_20120810.<Operation>").
//
// Every function checks the whole request before touching storage and runs
// in one db.transaction, so a write is all or nothing. Errors are ApiError
// with DynamoDB's codes (status 400 unless noted):
//   ValidationException            malformed request, item, key or expression
//   ResourceNotFoundException      unknown table ("Requested resource not found")
//   ResourceInUseException         CreateTable of an existing table
//   ConditionalCheckFailedException  a ConditionExpression was false
//   TransactionCanceledException   TransactWriteItems: a condition was false (or
//                                  an update invalid); body member
//                                  CancellationReasons, one per action, in order
//   IdempotentParameterMismatchException  a ClientRequestToken reused within
//                                  10 minutes for a different request
// Tables are ACTIVE at once and new indexes are backfilled within
// UpdateTable, unless the creating_ms switch holds them CREATING for a while
// (control/control.h); reads are strongly consistent unless the stale_reads
// switch is on, and replies keep the order items were written in unless the
// scrambled_order switch is on.
// Numbers are stored and returned in DynamoDB's canonical text ("1e3" is
// "1000"). Query also takes the legacy KeyConditions, every read the legacy
// AttributesToGet; the other legacy parameters are refused by name.
#pragma once

#include "nimbrel/core/api.h"

namespace nimbrel::ddb {

// Tables: ListTables pages by name (Limit 1..100), CreateTable,
// DescribeTable, UpdateTable (GSI Create/Delete), DeleteTable.
Value list_tables(Context& ctx, const Call& call, const Value& req);
Value create_table(Context& ctx, const Call& call, const Value& req);
Value describe_table(Context& ctx, const Call& call, const Value& req);
Value update_table(Context& ctx, const Call& call, const Value& req);
Value delete_table(Context& ctx, const Call& call, const Value& req);

// Items: GetItem ({} when missing), PutItem, DeleteItem, UpdateItem (creates
// a missing item); ReturnValues as DynamoDB defines them.
JsonReply get_item(Context& ctx, const Call& call, const Value& req);
Value put_item(Context& ctx, const Call& call, const Value& req);
Value delete_item(Context& ctx, const Call& call, const Value& req);
Value update_item(Context& ctx, const Call& call, const Value& req);

// Reads: Query and Scan on a table or GSI; a page ends at Limit items read
// or 1 MB of item data, with LastEvaluatedKey when more may follow.
// GetItem, Query and Scan reply with the stored item text as it is where
// nothing filters, projects or reorders the items.
JsonReply query(Context& ctx, const Call& call, const Value& req);
JsonReply scan(Context& ctx, const Call& call, const Value& req);

// Batches and transactions: BatchWriteItem (<= 25 requests),
// BatchGetItem (<= 100 keys), TransactWriteItems (<= 100 actions, all or
// nothing; a repeated ClientRequestToken replays success), TransactGetItems
// (<= 100 gets).
Value batch_write_item(Context& ctx, const Call& call, const Value& req);
Value batch_get_item(Context& ctx, const Call& call, const Value& req);
Value transact_write_items(Context& ctx, const Call& call, const Value& req);
Value transact_get_items(Context& ctx, const Call& call, const Value& req);

}  // namespace nimbrel::ddb
