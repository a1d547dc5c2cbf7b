#pragma once
// A member's one-word status, declared once as X(token): the pool view carries the enum, the
// admin API and the metrics document write its token.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/schema.h"

namespace balance {

// clang-format off
#define ZG_BALANCE_MEMBER_STATUSES(X) \
    X(disabled)                       \
    X(draining)                       \
    X(up)                             \
    X(down)                           \
    X(checking)
// clang-format on

#define ZG_BALANCE_MEMBER_STATUS_ENUMERATOR_(token) token,
enum class MemberStatus : std::uint8_t { ZG_BALANCE_MEMBER_STATUSES(ZG_BALANCE_MEMBER_STATUS_ENUMERATOR_) };
#undef ZG_BALANCE_MEMBER_STATUS_ENUMERATOR_

namespace detail {
#define ZG_BALANCE_MEMBER_STATUS_TOKEN_(token) std::string_view(#token),
inline constexpr std::array kMemberStatusTokens = {ZG_BALANCE_MEMBER_STATUSES(ZG_BALANCE_MEMBER_STATUS_TOKEN_)};
#undef ZG_BALANCE_MEMBER_STATUS_TOKEN_
}  // namespace detail

constexpr std::string_view name(MemberStatus status) {
    return detail::kMemberStatusTokens[static_cast<std::size_t>(status)];
}

}  // namespace balance

#define ZG_BALANCE_MEMBER_STATUS_VARIANT_(token) {balance::MemberStatus::token, #token},
template <>
inline constexpr auto json::schema<balance::MemberStatus> =
    json::enumeration<balance::MemberStatus>({ZG_BALANCE_MEMBER_STATUSES(ZG_BALANCE_MEMBER_STATUS_VARIANT_)});
#undef ZG_BALANCE_MEMBER_STATUS_VARIANT_
