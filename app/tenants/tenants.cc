// The corp allow-list and the role names.
#include "app/tenants/tenants.h"

#include <cstdlib>

#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace tby::tenants {
namespace {

namespace text = tby::platform::text;

constexpr std::string_view kAllowedCorpsVar = "ALLOWED_CORPS";

const CorpSet& default_corps() {
  static const CorpSet corps{"alpha-corp", "beta-corp", "zz-probe"};
  return corps;
}

}  // namespace

std::optional<Role> find_role(std::string_view name) noexcept {
  for (size_t i = 0; i < kRoleNames.size(); ++i) {
    if (kRoleNames[i] == name) return static_cast<Role>(i);
  }
  return std::nullopt;
}

bool RoleSet::contains(std::string_view name) const noexcept {
  std::optional<Role> role = find_role(name);
  return role && contains(*role);
}

std::vector<std::string_view> RoleSet::names() const {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < kRoleNames.size(); ++i) {
    if (contains(static_cast<Role>(i))) out.push_back(kRoleNames[i]);
  }
  return out;
}

namespace detail {

CorpSet allowed_corps() {
  const char* raw = std::getenv(kAllowedCorpsVar.data());
  if (raw == nullptr) return default_corps();
  CorpSet corps;
  std::string_view rest(raw);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = text::strip(rest.substr(0, comma));
    if (!item.empty()) corps.emplace(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return corps.empty() ? default_corps() : corps;
}

}  // namespace detail

// Loaded once with the library, kept for callers that want the load-time list.
const CorpSet CORP_IDS = detail::allowed_corps();

std::string check_corp(TextArg corp_id) {
  std::string_view corp =
      corp_id.kind() == TextArg::Kind::kText ? text::strip(corp_id.text()) : std::string_view{};
  if (corp.empty()) throw PermissionDenied("missing_corp");
  CorpSet allowed = detail::allowed_corps();
  if (allowed.find(corp) == allowed.end()) throw PermissionDenied("missing_corp");
  return std::string(corp);
}

std::string require_role(TextArg role) {
  if (role.kind() == TextArg::Kind::kAbsent ||
      (role.kind() == TextArg::Kind::kText && text::is_blank(role.text()))) {
    throw PermissionDenied("missing_role");
  }
  // Exact membership also refuses outer whitespace: no role name carries any,
  // and nothing is trimmed on the way through.
  if (role.kind() != TextArg::Kind::kText || !ROLES.contains(role.text())) {
    throw PermissionDenied("invalid_role");
  }
  return std::string(role.text());
}

std::string normalize_role(TextArg role) { return require_role(role); }

std::string check_caller(TextArg corp_id, TextArg actor_role) {
  check_corp(corp_id);
  return normalize_role(actor_role);
}

}  // namespace tby::tenants
