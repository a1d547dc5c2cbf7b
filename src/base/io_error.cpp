/*
 * Classifies a Boost error code and wraps it as an I/O error. Both `io_error` overloads take the
 * kind from `io_kind_of` and differ only in the message, so the kind does not depend on the
 * wording.
 */
#include "base/io_error.h"

#include <boost/asio/error.hpp>

namespace base {

IoKind io_kind_of(const boost::system::error_code& code) {
    using boost::system::errc::errc_t;
    // Codes of the operating system compare through their portable condition, so a code of the
    // system or the generic category maps alike.
    if (!code) return IoKind::other;
    if (code == errc_t::timed_out) return IoKind::timed_out;
    if (code == errc_t::connection_refused) return IoKind::connection_refused;
    if (code == errc_t::connection_reset) return IoKind::connection_reset;
    if (code == errc_t::connection_aborted) return IoKind::connection_aborted;
    if (code == errc_t::not_connected) return IoKind::not_connected;
    if (code == errc_t::broken_pipe) return IoKind::broken_pipe;
    // End of stream is Asio's own code, not an operating-system one, so it is compared directly.
    if (code == boost::asio::error::eof) return IoKind::unexpected_eof;
    if (code == errc_t::operation_would_block || code == errc_t::resource_unavailable_try_again) {
        return IoKind::would_block;
    }
    // Two distinct system codes (EACCES and EPERM) share one kind.
    if (code == errc_t::permission_denied || code == errc_t::operation_not_permitted) {
        return IoKind::permission_denied;
    }
    if (code == boost::asio::error::not_found || code == boost::asio::error::host_not_found) return IoKind::not_found;
    return IoKind::other;
}

Error io_error(const boost::system::error_code& code, ErrorSide side) {
    return Error::io(io_kind_of(code), side, code.message());
}

// The code's own text is dropped here; only its kind survives beside `message`.
Error io_error(const boost::system::error_code& code, ErrorSide side, std::string message) {
    return Error::io(io_kind_of(code), side, std::move(message));
}

}  // namespace base
