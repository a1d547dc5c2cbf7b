#pragma once
// How a listener treats a failed accept (or receive): most failures concern one connection or a
// passing shortage of resources and the listener goes on; only a broken listening socket ends it.

#include <boost/system/error_code.hpp>

namespace server {

enum class AcceptFailure { connection, resources, fatal };

// EMFILE, ENFILE, ENOBUFS and ENOMEM: `resources` (pause, then retry); EBADF, EINVAL, ENOTSOCK,
// EFAULT and codes outside the system category: `fatal`; anything else: `connection` (retry at
// once).
AcceptFailure classify(const boost::system::error_code& ec);

}  // namespace server
