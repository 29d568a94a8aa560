// Test support: the key-ring secret's clients and payload on the shared
// nimbrel (general helpers: tests/support/nimbrel_clients.h). Thread-safe as
// the clients are.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/sealcraft/sealcraft.h"
#include "platform/text/encoding.h"
#include "tests/support/nimbrel_clients.h"
#include "tests/support/nimbrel_fixture.h"
#include "tests/support/outcome.h"

namespace tby::sealcraft::testing_support {

using platform::aws::Kms;
using platform::aws::SecretsManager;

// The fixed keys of the vectors: the bytes 00..1f and 20..3f.
inline const std::string kK1Hex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline const std::string kK2Hex =
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
inline const std::string kK1 = *platform::text::decode_hex(kK1Hex);
inline const std::string kK2 = *platform::text::decode_hex(kK2Hex);

struct Services {
  tby::testing::Nimbrel& nimbrel = tby::testing::Nimbrel::shared();
  std::shared_ptr<SecretsManager> sm = tby::testing::secrets_client();
  std::shared_ptr<Kms> kms = tby::testing::kms_client();

  SecretsFn secrets_fn() const {
    return [sm = sm] { return sm; };
  }
  // Empty when KMS is to count as not configured.
  KmsFn kms_fn(bool configured) const {
    if (!configured) return {};
    return [kms = kms] { return kms; };
  }

  // Calls nimbrel has served for one operation so far.
  int64_t calls(const std::string& service, const std::string& operation) {
    return tby::testing::served_calls(nimbrel, service, operation);
  }

  // The secret's current payload, parsed.
  Value stored_payload() {
    Value reply = sm->get_secret_value(Value{{"SecretId", std::string(SECRET_ID)}});
    return Value::parse(reply["SecretString"].get<std::string>());
  }
  void store_payload(const std::string& text) {
    try {
      sm->put_secret_value(Value{{"SecretId", std::string(SECRET_ID)}, {"SecretString", text}});
    } catch (const platform::aws::AwsError& e) {
      if (e.code() != "ResourceNotFoundException") throw;
      sm->create_secret(Value{{"Name", std::string(SECRET_ID)}, {"SecretString", text}});
    }
  }
};

using tby::testing::refusal;

}  // namespace tby::sealcraft::testing_support
