// The document-bytes routes: raw bytes in and out, past the JSON rules.
#include <string>

#include "app/cloudhold/cloudhold.h"
#include "app/learning/learning.h"
#include "app/porchlight/porchlight_handler.h"
#include "app/porchlight/porchlight_request.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace tby::porchlight {
namespace {

constexpr int kUploadRoute = 84;
constexpr int kDownloadRoute = 85;

std::string id_of(const PathParams& params) {
  auto it = params.find("id");
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

bool SpaHandler::handle_binary_doc_route(int route_no, std::string_view corp_id,
                                         const PathParams& params, const QueryMap& qs,
                                         std::int64_t clen, std::string_view role) {
  if (route_no != kUploadRoute && route_no != kDownloadRoute) return false;
  const lanewise::Stamps stamps = lanewise::as_of_from(qs, Value::object());
  const std::string document_id = id_of(params);

  if (route_no == kUploadRoute) {
    if (cloudhold::get_item("documents", corp_id, document_id).is_null()) {
      throw NotFound("document_not_found");
    }
    const std::string* ctype_header = header("Content-Type");
    // An empty type is stored as learning's default.
    const std::string ctype(platform::text::strip(
        ctype_header ? std::string_view(*ctype_header) : std::string_view()));
    const std::string data = read_upload_bytes(clen);
    Value stored = learning::upload_document_bytes(corp_id, document_id, data, ctype,
                                                   stamps.as_of, stamps.as_known_at, role);
    send_json(200, stored);
    return true;
  }

  Value got = learning::download_document_bytes(corp_id, document_id, role, stamps.as_of,
                                                stamps.as_known_at);
  std::string ctype = got.at("content_type").is_string()
                          ? got.at("content_type").get<std::string>()
                          : std::string();
  if (ctype.empty()) ctype = cloudhold::kDefaultContentType;
  const Value& data = got.at("data");
  // Stored bytes are the client's: never rendered as a page of this origin.
  auto name = got.find("name");
  const std::string disposition = content_disposition(
      name != got.end() && name->is_string() ? name->get_ref<const std::string&>() : "");
  send_bytes(200, data.is_string() ? data.get_ref<const std::string&>() : std::string(), ctype,
             {{"Content-Disposition", disposition}});
  return true;
}

}  // namespace tby::porchlight
