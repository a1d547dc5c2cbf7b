#include "http3/worker.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "http3/log.h"
#include "http3/send_control.h"

namespace http3 {

void Worker::send(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length,
                  std::size_t segment) {
    if (segment == 0 || segment >= length) {
        (void)send_once(local, remote, data, length, 0);
        return;
    }
    if (segmentation_) {
        const int error = send_once(local, remote, data, length, segment);
        if (error != EIO && error != EINVAL) return;
        // The kernel or the device does not segment UDP: datagrams go one by one from now on.
        segmentation_ = false;
        log()->debug("HTTP/3 sends without UDP segmentation offload error={}", std::strerror(error));
    }
    for (std::size_t at = 0; at < length; at += segment) {
        (void)send_once(local, remote, data + at, std::min(segment, length - at), 0);
    }
}

int Worker::send_once(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length,
                      std::size_t segment) {
    iovec iov{const_cast<std::uint8_t*>(data), length};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(remote.sa());
    msg.msg_namelen = remote.length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) std::array<std::uint8_t, kSendControlSpace> control{};
    msg.msg_control = control.data();
    // A wildcard socket answers from the address the client wrote to.
    fill_send_control(msg, local, shared_->address.ip.is_unspecified(), segment);
    // A full socket buffer drops the packets: QUIC's recovery sends them again.
    if (::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return errno;
    return 0;
}

}  // namespace http3
