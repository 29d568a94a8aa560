// Empty stand-ins for the service registrations, so that the program links
// with whichever services exist. A service's own (strong) definition replaces
// its stand-in; nimbrel_lib is linked whole so that the linker sees both.
#include "nimbrel/core/api.h"

namespace nimbrel {

__attribute__((weak)) void register_dynamodb(Registry&) {}
__attribute__((weak)) void register_s3(Registry&) {}
__attribute__((weak)) void register_kms(Registry&) {}
__attribute__((weak)) void register_secretsmanager(Registry&) {}
__attribute__((weak)) void register_ssm(Registry&) {}
__attribute__((weak)) void register_sqs(Registry&) {}
__attribute__((weak)) void register_sns(Registry&) {}
__attribute__((weak)) void register_events(Registry&) {}

}  // namespace nimbrel
