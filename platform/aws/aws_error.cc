#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <pugixml.hpp>

#include "platform/aws/transport.h"
#include "platform/text/encoding.h"

namespace tby::platform::aws {
namespace {

std::string describe(std::string_view service, std::string_view operation, int status,
                     std::string_view code, std::string_view message) {
  if (status == 0) return fmt::format("{} {}: no reply: {}", service, operation, message);
  return fmt::format("{} {}: {} {}: {}", service, operation, status, code, message);
}

std::string_view after_last_hash(std::string_view type) {
  size_t at = type.rfind('#');
  return at == std::string_view::npos ? type : type.substr(at + 1);
}

bool looks_like_xml(std::string_view body) {
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '<';
  }
  return false;
}

}  // namespace

AwsError::AwsError(std::string service, std::string operation, int status, std::string code,
                   std::string message, bool got_reply, bool timed_out, Value details)
    : std::runtime_error(describe(service, operation, status, code, message)),
      service_(std::move(service)), operation_(std::move(operation)), status_(status),
      code_(std::move(code)), message_(std::move(message)), got_reply_(got_reply),
      timed_out_(timed_out), details_(std::move(details)) {}

bool is_throttling_code(std::string_view code) {
  static constexpr std::array<std::string_view, 9> kCodes = {
      "ThrottlingException",      "Throttling",
      "ThrottledException",       "RequestLimitExceeded",
      "ProvisionedThroughputExceededException",
      "TooManyRequestsException", "RequestThrottled",
      "RequestThrottledException", "SlowDown"};
  for (auto c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

AwsError error_from_reply(std::string_view service, std::string_view operation,
                          const HttpResponse& reply) {
  std::string code, message;
  Value details;
  if (looks_like_xml(reply.body)) {
    pugi::xml_document doc;
    if (doc.load_buffer(reply.body.data(), reply.body.size())) {
      pugi::xml_node err = doc.child("Error");
      if (!err) err = doc.child("ErrorResponse").child("Error");
      code = err.child_value("Code");
      message = err.child_value("Message");
    }
  } else if (!reply.body.empty()) {
    details = Value::parse(reply.body, nullptr, /*allow_exceptions=*/false);
    if (details.is_discarded() || !details.is_object()) {
      details = nullptr;
    } else {
      for (const char* key : {"__type", "code", "Code"}) {
        if (auto it = details.find(key); it != details.end() && it->is_string()) {
          code = std::string(after_last_hash(it->get_ref<const std::string&>()));
          break;
        }
      }
      for (const char* key : {"message", "Message"}) {
        if (auto it = details.find(key); it != details.end() && it->is_string()) {
          message = it->get<std::string>();
          break;
        }
      }
    }
  }
  if (auto h = reply.header("x-amzn-ErrorType")) {
    std::string_view t = *h;
    t = t.substr(0, t.find(':'));
    if (!t.empty()) code = std::string(after_last_hash(t));
  }
  if (message.empty() && code.empty()) message = fmt::format("HTTP status {}", reply.status);
  return AwsError(std::string(service), std::string(operation), reply.status, std::move(code),
                  std::move(message), /*got_reply=*/true, /*timed_out=*/false, std::move(details));
}

std::string content_md5(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return text::encode_base64(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace tby::platform::aws
