// Test support: client factories pointed at the shared nimbrel, and its
// per-operation call counts. Thread-safe as the clients are.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/sealcraft/sealcraft.h"
#include "tests/support/nimbrel_fixture.h"

namespace tby::sealcraft::testing_support {

using platform::aws::Kms;
using platform::aws::SecretsManager;

struct Services {
  tby::testing::Nimbrel& nimbrel = tby::testing::Nimbrel::shared();
  std::shared_ptr<SecretsManager> sm = std::make_shared<SecretsManager>(nimbrel.config());
  std::shared_ptr<Kms> kms = std::make_shared<Kms>(nimbrel.config());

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
    Value ops = nimbrel.stats()["operations"];
    if (!ops.contains(service) || !ops[service].contains(operation)) return 0;
    return ops[service][operation].get<int64_t>();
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

template <class F>
std::string code_of(F&& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code();
  } catch (const platform::aws::AwsError& e) {
    return "aws:" + e.code();
  }
  return "(no error)";
}

}  // namespace tby::sealcraft::testing_support
