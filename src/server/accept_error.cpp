#include "server/accept_error.h"

#include <cerrno>

namespace server {

AcceptFailure classify(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return AcceptFailure::fatal;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptFailure::resources;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EFAULT:
            return AcceptFailure::fatal;
        default:
            // ECONNABORTED, EPROTO, EPERM, network errors passed on from the new socket ...
            return AcceptFailure::connection;
    }
}

}  // namespace server
