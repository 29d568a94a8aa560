// Field sealing, opening and keyed tokens with an in-memory ring (no service).
// Goal: sealing plus opening one field under 5 us.
#include <benchmark/benchmark.h>

#include <string>

#include "app/sealcraft/sealcraft.h"

namespace {

using tby::sealcraft::KeyMap;
using tby::sealcraft::KeyRing;

const KeyRing& ring() {
  static const KeyRing r("v2", KeyMap{{"v1", std::string(32, '\x11')}, {"v2", std::string(32, '\x22')}});
  return r;
}

constexpr const char* kAad = "c1|children|CHD-0001|dob";

void BM_SealField(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(tby::sealcraft::encrypt_value("2019-04-12", ring(), kAad));
  }
}
BENCHMARK(BM_SealField);

void BM_OpenField(benchmark::State& state) {
  std::string sealed = tby::sealcraft::encrypt_value("2019-04-12", ring(), kAad);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tby::sealcraft::decrypt_value(sealed, ring(), kAad));
  }
}
BENCHMARK(BM_OpenField);

void BM_SealAndOpenField(benchmark::State& state) {
  for (auto _ : state) {
    std::string sealed = tby::sealcraft::encrypt_value("2019-04-12", ring(), kAad);
    benchmark::DoNotOptimize(tby::sealcraft::decrypt_value(sealed, ring(), kAad));
  }
}
BENCHMARK(BM_SealAndOpenField);

void BM_KeyedToken(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tby::sealcraft::hmac_token("c1", "guardian_email", "ann@example.com", ring()));
  }
}
BENCHMARK(BM_KeyedToken);

void BM_LocalReceiptSignature(benchmark::State& state) {
  const std::string receipt = "{\"child_id\":\"CHD-0001\",\"erased\":true}";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tby::sealcraft::kms_sign({}, receipt, ring()));
  }
}
BENCHMARK(BM_LocalReceiptSignature);

}  // namespace
