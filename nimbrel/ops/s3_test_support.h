// Test harness for S3's operations without sockets: an in-memory database,
// requests decoded as the wire layer decodes them (make_call), and errors
// turned into the wire layer's S3 envelope, so a test sees what a client
// would. Not thread-safe: one per test.
#pragma once

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

#include "nimbrel/ops/s3_ops.h"
#include "nimbrel/store/db.h"
#include "nimbrel/store/s3_uploads.h"
#include "nimbrel/wire/dispatch.h"
#include "nimbrel/wire/envelope.h"

namespace nimbrel::s3::testing {

struct Reply {
  int status = 0;
  HeaderList headers;
  std::string body;

  // The header's value, or "<absent>".
  std::string header(std::string_view name) const {
    HttpResponse r{status, headers, body};
    auto v = r.header(name);
    return v ? std::string(*v) : std::string("<absent>");
  }
  // The <Code> of an error body, or empty.
  std::string code() const {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) return {};
    return doc.child("Error").child_value("Code");
  }
  // The body as an XML document (empty document when it is not XML).
  std::unique_ptr<pugi::xml_document> xml() const {
    auto doc = std::make_unique<pugi::xml_document>();
    doc->load_buffer(body.data(), body.size());
    return doc;
  }
};

class S3Harness {
 public:
  S3Harness() : db_(""), ctx_{db_} {
    create_schema(db_);
    create_upload_schema(db_);
  }

  // `target` is the request line's path and query as a client encodes them:
  // "/bucket/some%20key?versionId=...".
  Reply send(std::string method, std::string target, HeaderList headers = {},
             std::string body = "") {
    HttpRequest req;
    req.method = std::move(method);
    auto q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    req.headers = std::move(headers);
    req.body = std::move(body);
    Call call = make_call(req, "s3", "us-east-1");
    HttpResponse resp;
    try {
      resp = handle(ctx_, call);
    } catch (const ApiError& e) {
      resp = wire::error_response(wire::Protocol::kRest, nullptr, e, "TESTREQUEST", false,
                                  req.method == "HEAD");
    } catch (const std::exception& e) {
      ADD_FAILURE() << req.method << " " << target << " threw " << e.what();
      resp.status = 500;
    }
    return Reply{resp.status, resp.headers, resp.body};
  }

  void make_bucket(const std::string& name, bool object_lock = false) {
    HeaderList h;
    if (object_lock) h.emplace_back("x-amz-bucket-object-lock-enabled", "true");
    auto r = send("PUT", "/" + name, h);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // PutObject with Content-MD5; returns the reply.
  Reply put(const std::string& bucket, const std::string& encoded_key, const std::string& body,
            HeaderList headers = {}) {
    headers.emplace_back("Content-MD5", encode_base64(md5_bytes(body)));
    return send("PUT", "/" + bucket + "/" + encoded_key, std::move(headers), body);
  }

  Database& db() { return db_; }

 private:
  Database db_;
  Context ctx_;
};

// An ISO 8601 date `days` from now (negative: in the past).
inline std::string days_from_now(int days) {
  return iso8601(now_millis() + int64_t{days} * 86400 * 1000);
}

inline std::string content_md5(const std::string& body) { return encode_base64(md5_bytes(body)); }

}  // namespace nimbrel::s3::testing
