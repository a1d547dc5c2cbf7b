#pragma once
// Why a change of the published configuration (an update, a Docker reconcile or refresh, a
// certificate reload) did not happen: a kind and the message shown to the administrator. The
// kinds are declared once as X(token); the administration API alone decides how each is answered.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace config {

// clang-format off
#define ZG_UPDATE_ERROR_KINDS(X) \
    X(busy)           /* every update permit is taken */                                        \
    X(conflict)       /* the revision moved on, or the store holds another one */               \
    X(invalid)        /* the document does not validate or compile */                           \
    X(out_of_range)   /* the expected revision has no successor */                              \
    X(failed)         /* a task of the pipeline ended without a result, or storing failed */    \
    X(shutting_down)  /* the shutdown began before the work could run */
// clang-format on

#define ZG_UPDATE_ERROR_ENUMERATOR_(token) token,
enum class UpdateErrorKind : std::uint8_t { ZG_UPDATE_ERROR_KINDS(ZG_UPDATE_ERROR_ENUMERATOR_) };
#undef ZG_UPDATE_ERROR_ENUMERATOR_

namespace detail {
#define ZG_UPDATE_ERROR_TOKEN_(token) std::string_view{#token},
inline constexpr std::array kUpdateErrorTokens = {ZG_UPDATE_ERROR_KINDS(ZG_UPDATE_ERROR_TOKEN_)};
#undef ZG_UPDATE_ERROR_TOKEN_
}  // namespace detail

inline constexpr std::size_t kUpdateErrorKinds = detail::kUpdateErrorTokens.size();

constexpr std::string_view name(UpdateErrorKind kind) {
    return detail::kUpdateErrorTokens[static_cast<std::size_t>(kind)];
}

struct UpdateError {
    UpdateErrorKind kind = UpdateErrorKind::failed;
    // A sentence, or a validation failure's message chain joined by ": ".
    std::string message;

    friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

}  // namespace config
