// S3 over REST, path-style: http://host:port/<bucket>/<key>, the key
// percent-encoded with '/' kept; XML bodies in the 2006-03-01 namespace.
#include <fmt/format.h>

#include <pugixml.hpp>
#include <sstream>

#include "platform/aws/clients.h"
#include "platform/aws/transport.h"

namespace tby::platform::aws {
namespace {

constexpr const char* kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

HttpRequest bucket_request(const char* method, std::string_view bucket) {
  HttpRequest req;
  req.method = method;
  req.path = "/" + uri_encode(bucket);
  return req;
}

// One object, or one version of it when `version_id` is set.
HttpRequest object_request(const char* method, std::string_view bucket, std::string_view key,
                           std::string_view version_id = {}) {
  HttpRequest req;
  req.method = method;
  req.path = fmt::format("/{}/{}", uri_encode(bucket), uri_encode(key, /*keep_slash=*/true));
  if (!version_id.empty()) req.query = "versionId=" + uri_encode(version_id);
  return req;
}

std::string xml_text(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

pugi::xml_document parse_xml(const std::string& body, std::string_view operation) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) {
    throw AwsError("s3", std::string(operation), 200, "", "reply body is not XML",
                   /*got_reply=*/true);
  }
  return doc;
}

bool xml_bool(pugi::xml_node n, const char* child) {
  return std::string_view(n.child_value(child)) == "true";
}

void copy_text(Value& out, pugi::xml_node n, const char* child) {
  if (pugi::xml_node c = n.child(child)) out[child] = c.child_value();
}

}  // namespace

struct S3::Impl {
  Transport transport;
};

S3::S3(ClientConfig cfg) : impl_(std::make_unique<Impl>(Impl{Transport(std::move(cfg), "s3")})) {}
S3::~S3() = default;

void S3::create_bucket(std::string_view bucket, bool object_lock_enabled) {
  HttpRequest req = bucket_request("PUT", bucket);
  const std::string& region = impl_->transport.config().region;
  if (region != "us-east-1") {
    pugi::xml_document doc;
    auto cfg = doc.append_child("CreateBucketConfiguration");
    cfg.append_attribute("xmlns") = kNamespace;
    cfg.append_child("LocationConstraint").text() = region.c_str();
    req.body = xml_text(doc);
    req.headers.emplace_back("Content-Type", "application/xml");
  }
  if (object_lock_enabled) req.headers.emplace_back("x-amz-bucket-object-lock-enabled", "true");
  impl_->transport.send("CreateBucket", std::move(req));
}

Value S3::put_object(std::string_view bucket, std::string_view key, std::string_view body,
                     const PutObjectOptions& opts) {
  HttpRequest req = object_request("PUT", bucket, key);
  req.body = std::string(body);
  req.headers.emplace_back("Content-Type", opts.content_type);
  // S3 demands an integrity header beside Object Lock headers; sent always.
  req.headers.emplace_back("Content-MD5", content_md5(body));
  if (!opts.object_lock_mode.empty()) {
    req.headers.emplace_back("x-amz-object-lock-mode", opts.object_lock_mode);
  }
  if (!opts.object_lock_retain_until.empty()) {
    req.headers.emplace_back("x-amz-object-lock-retain-until-date", opts.object_lock_retain_until);
  }
  HttpResponse reply = impl_->transport.send("PutObject", std::move(req));
  Value out = Value::object();
  out["ETag"] = std::string(reply.header("etag").value_or(""));
  if (auto v = reply.header("x-amz-version-id")) out["VersionId"] = std::string(*v);
  return out;
}

S3Object S3::get_object(std::string_view bucket, std::string_view key,
                        std::string_view version_id) {
  HttpResponse reply =
      impl_->transport.send("GetObject", object_request("GET", bucket, key, version_id));
  S3Object obj;
  obj.body = std::move(reply.body);
  obj.content_type = std::string(reply.header("content-type").value_or(""));
  obj.version_id = std::string(reply.header("x-amz-version-id").value_or(""));
  obj.etag = std::string(reply.header("etag").value_or(""));
  return obj;
}

Value S3::delete_object(std::string_view bucket, std::string_view key,
                        std::string_view version_id) {
  HttpResponse reply =
      impl_->transport.send("DeleteObject", object_request("DELETE", bucket, key, version_id));
  Value out = Value::object();
  if (reply.header("x-amz-delete-marker").value_or("") == "true") out["DeleteMarker"] = true;
  if (auto v = reply.header("x-amz-version-id")) out["VersionId"] = std::string(*v);
  return out;
}

Value S3::delete_objects(std::string_view bucket, const Value& objects, bool quiet) {
  pugi::xml_document doc;
  auto del = doc.append_child("Delete");
  del.append_attribute("xmlns") = kNamespace;
  if (quiet) del.append_child("Quiet").text() = "true";
  for (const auto& o : objects) {
    auto node = del.append_child("Object");
    node.append_child("Key").text() = o.at("Key").get<std::string>().c_str();
    if (auto v = o.find("VersionId"); v != o.end() && v->is_string()) {
      node.append_child("VersionId").text() = v->get<std::string>().c_str();
    }
  }
  HttpRequest req = bucket_request("POST", bucket);
  req.query = "delete";
  req.body = xml_text(doc);
  req.headers = {{"Content-Type", "application/xml"}, {"Content-MD5", content_md5(req.body)}};
  HttpResponse reply = impl_->transport.send("DeleteObjects", std::move(req));

  pugi::xml_document res = parse_xml(reply.body, "DeleteObjects");
  Value out = {{"Deleted", Value::array()}, {"Errors", Value::array()}};
  for (pugi::xml_node n : res.child("DeleteResult").children()) {
    Value item = Value::object();
    copy_text(item, n, "Key");
    copy_text(item, n, "VersionId");
    if (std::string_view(n.name()) == "Deleted") {
      if (n.child("DeleteMarker")) item["DeleteMarker"] = xml_bool(n, "DeleteMarker");
      copy_text(item, n, "DeleteMarkerVersionId");
      out["Deleted"].push_back(std::move(item));
    } else if (std::string_view(n.name()) == "Error") {
      copy_text(item, n, "Code");
      copy_text(item, n, "Message");
      out["Errors"].push_back(std::move(item));
    }
  }
  return out;
}

Value S3::list_object_versions(std::string_view bucket, const Value& params) {
  std::string query = "versions";
  struct Param {
    const char* member;
    const char* name;
  };
  for (const Param& p : {Param{"Prefix", "prefix"}, Param{"KeyMarker", "key-marker"},
                         Param{"VersionIdMarker", "version-id-marker"},
                         Param{"MaxKeys", "max-keys"}}) {
    auto it = params.find(p.member);
    if (it == params.end() || it->is_null()) continue;
    std::string value = it->is_string() ? it->get<std::string>() : it->dump();
    query.append("&").append(p.name).append("=").append(uri_encode(value));
  }
  HttpRequest req = bucket_request("GET", bucket);
  req.query = std::move(query);
  HttpResponse reply = impl_->transport.send("ListObjectVersions", std::move(req));

  pugi::xml_document res = parse_xml(reply.body, "ListObjectVersions");
  pugi::xml_node root = res.child("ListVersionsResult");
  Value out = Value::object();
  out["IsTruncated"] = xml_bool(root, "IsTruncated");
  copy_text(out, root, "NextKeyMarker");
  copy_text(out, root, "NextVersionIdMarker");
  out["Versions"] = Value::array();
  out["DeleteMarkers"] = Value::array();
  for (pugi::xml_node n : root.children()) {
    std::string_view name = n.name();
    if (name != "Version" && name != "DeleteMarker") continue;
    Value item = Value::object();
    copy_text(item, n, "Key");
    copy_text(item, n, "VersionId");
    item["IsLatest"] = xml_bool(n, "IsLatest");
    if (name == "Version") {
      item["Size"] = n.child("Size").text().as_llong();
      copy_text(item, n, "ETag");
    }
    copy_text(item, n, "LastModified");
    out[name == "Version" ? "Versions" : "DeleteMarkers"].push_back(std::move(item));
  }
  return out;
}

}  // namespace tby::platform::aws
