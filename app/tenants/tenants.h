// Tenancy: which corps the service answers for, the six role names, the role
// sets, and which role set may call each API route.
//
// Thread-safe: every function is free of shared mutable state. The corp checks
// read the process environment (ALLOWED_CORPS) at each call, so a concurrent
// setenv in the same process is the caller's race to avoid.
//
// ALLOWED_CORPS: corp ids separated by ","; each item is stripped of the
// system's whitespace and empty items are dropped. Unset, empty or holding
// nothing but separators and whitespace: the built-in list "alpha-corp",
// "beta-corp", "zz-probe". Ids compare exactly (case-sensitive, byte for byte).
//
// Error codes (all PermissionDenied unless noted):
//   missing_corp       corp id absent, not text, blank, or not on the allow-list
//   missing_role       role absent (null included) or blank text
//   invalid_role       role not text, carrying outer whitespace, or no role name
//   insufficient_role  a valid role outside the route's role set
//   unknown_route      InvalidValue: no route has this number
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/text_arg.h"
#include "platform/value/value.h"

namespace tby::tenants {

enum class Role : std::uint8_t { kOwner, kDirector, kLeadTeacher, kTeacher, kNurse, kViewer };

// The six role names, in the order of Role.
inline constexpr std::array<std::string_view, 6> kRoleNames = {
    "owner", "director", "lead_teacher", "teacher", "nurse", "viewer"};

// The name of a role; a static view.
constexpr std::string_view role_name(Role role) { return kRoleNames[static_cast<int>(role)]; }

// The role named exactly `name` (case-sensitive, no trimming), or nullopt.
std::optional<Role> find_role(std::string_view name) noexcept;

// A fixed set of roles. Thread-safe: immutable value.
class RoleSet {
 public:
  constexpr RoleSet(std::initializer_list<Role> roles) {
    for (Role r : roles) bits_ |= bit(r);
  }
  constexpr bool contains(Role role) const { return (bits_ & bit(role)) != 0; }
  // True when `name` is exactly the name of a member.
  bool contains(std::string_view name) const noexcept;
  constexpr int size() const {
    int n = 0;
    for (std::uint8_t b = bits_; b != 0; b &= static_cast<std::uint8_t>(b - 1)) ++n;
    return n;
  }
  // The members' names in the order of kRoleNames.
  std::vector<std::string_view> names() const;
  constexpr bool operator==(const RoleSet&) const = default;

 private:
  static constexpr std::uint8_t bit(Role r) {
    return static_cast<std::uint8_t>(1u << static_cast<int>(r));
  }
  std::uint8_t bits_ = 0;
};

// The valid role names (the membership test of require_role).
inline constexpr RoleSet ROLES{Role::kOwner,   Role::kDirector, Role::kLeadTeacher,
                               Role::kTeacher, Role::kNurse,    Role::kViewer};
// Equal to ROLES but a set of its own: the value of the routes open to all.
inline constexpr RoleSet ALL_ROLES{Role::kOwner,   Role::kDirector, Role::kLeadTeacher,
                                   Role::kTeacher, Role::kNurse,    Role::kViewer};
// Every role but viewer: the day-to-day writes.
inline constexpr RoleSet STAFF_WRITE_ROLES{Role::kOwner, Role::kDirector, Role::kLeadTeacher,
                                           Role::kTeacher, Role::kNurse};
inline constexpr RoleSet ENROLLMENT_WRITE_ROLES{Role::kOwner, Role::kDirector, Role::kLeadTeacher};
inline constexpr RoleSet ADMIN_ROLES{Role::kOwner, Role::kDirector, Role::kNurse};
inline constexpr RoleSet GOVERNANCE_ROLES{Role::kOwner, Role::kDirector};

using CorpSet = std::set<std::string, std::less<>>;

// The allow-list as it was when the library was loaded. No check reads it:
// check_corp consults the environment anew at every call.
extern const CorpSet CORP_IDS;

// The trimmed corp id when, after trimming, it is on the allow-list read now.
// Throws: PermissionDenied "missing_corp" when corp_id is absent, not text,
// blank, or not allowed (one code for all four).
std::string check_corp(TextArg corp_id);

// The role, unchanged, when it is exactly one of the six role names.
// Throws: PermissionDenied "missing_role" when absent or blank text;
// "invalid_role" when not text, with leading or trailing whitespace, or not a
// role name (so "Owner" and "owner\n" are invalid, not normalised).
std::string require_role(TextArg role);

// What require_role returns or throws for the same value; it neither trims nor
// folds case. The name the domain operations use for their actor_role.
std::string normalize_role(TextArg role);

// The first step of every domain operation: check_corp, then
// normalize_role; returns the role. The corp id goes on as passed.
// Throws: "missing_corp"; then "missing_role" / "invalid_role".
std::string check_caller(TextArg corp_id, TextArg actor_role);

// The role, unchanged, when it may call route `route_no`.
// Throws: the errors of require_role first, whatever the route; then
// InvalidValue "unknown_route" when route_no is not 2..129; then
// PermissionDenied "insufficient_role" when the route's set lacks the role.
std::string check_role(int route_no, TextArg role);

// check_corp on corp_id (its result dropped), then check_role. A bad corp is
// reported before anything about the role or the route.
// Throws: "missing_corp", then the errors of check_role.
std::string authorize(TextArg corp_id, int route_no, TextArg role);

// Every route number the role may call, ascending (128 for owner and
// director, 99 nurse, 97 lead_teacher, 88 teacher, 60 viewer).
// Throws: the errors of require_role.
std::vector<int> allowed_routes(TextArg role);

namespace detail {

// The allow-list read from the environment now; never empty.
CorpSet allowed_corps();

// The role set of route `route_no`: a pointer to one of the shared sets above
// (never a copy), or null when no route has that number.
const RoleSet* route_permission(int route_no) noexcept;

}  // namespace detail
}  // namespace tby::tenants
