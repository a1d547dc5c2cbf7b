#pragma once
// Data-plane errors from the error codes of Asio and the operating system.

#include <string>

#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace base {

// The I/O kind of a failed operation's code; `IoKind::other` for codes of no listed kind
// (a cancelled operation included).
IoKind io_kind_of(const boost::system::error_code& code);

// An I/O error of the code's kind on `side`, with the code's own text as message.
Error io_error(const boost::system::error_code& code, ErrorSide side);
// The same with a message of our own.
Error io_error(const boost::system::error_code& code, ErrorSide side, std::string message);

}  // namespace base
