#pragma once
// One worker's part of an HTTP/3 endpoint: its UDP socket and the connections whose packets
// arrive on it. Receiving datagrams and handing each to its connection is in worker_receive.cpp,
// starting connections and the answers sent outside any in worker_accept.cpp, sending in
// worker_send.cpp, the shutdown in worker.cpp.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.h"
#include "base/unique_fd.h"
#include "http3/address.h"
#include "http3/connection_id.h"
#include "http3/endpoint_shared.h"
#include "http3/packet_sizes.h"
#include "server/waiter.h"

namespace http3 {

namespace asio = boost::asio;

class Connection;

class Worker : public std::enable_shared_from_this<Worker> {
public:
    Worker(asio::io_context& io, base::UniqueFd fd, int family, std::shared_ptr<const Shared> shared);

    asio::awaitable<base::Status> run();
    // Sends `length` bytes as datagrams of `segment` bytes (the last may be shorter; 0: one
    // datagram), in one call while the kernel segments them.
    void send(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length,
              std::size_t segment = 0);
    // Where a connection's write assembles its datagrams: a connection writes within one turn,
    // so the worker's connections share it.
    std::uint8_t* batch_buffer() { return batch_.data(); }
    void add_cid(const CidKey& key, const std::shared_ptr<Connection>& conn) { cids_[key] = conn; }
    void remove_cid(const CidKey& key) { cids_.erase(key); }
    void forget(Connection* conn) {
        connections_.erase(conn);
        if (connections_.empty()) idle_.wake();
    }
    const std::shared_ptr<const Shared>& shared() const { return shared_; }

private:
    void on_packet(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length);
    // One sendmsg: 0, or its errno.
    int send_once(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length,
                  std::size_t segment);
    void accept(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length);
    void send_version_negotiation(const ngtcp2_version_cid& vc, const Address& local, const Address& remote);
    void send_retry(const ngtcp2_pkt_hd& hd, const Address& local, const Address& remote);
    void send_close(const ngtcp2_pkt_hd& hd, std::uint64_t code, const Address& local, const Address& remote);
    asio::awaitable<void> watch_shutdown(std::shared_ptr<Worker> self);

    asio::io_context& io_;
    asio::ip::udp::socket socket_;
    int family_;
    std::shared_ptr<const Shared> shared_;
    CidTable<std::shared_ptr<Connection>> cids_;
    std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
    bool accepting_ = true;
    bool stopped_ = false;
    bool segmentation_ = true;  // off once the kernel refused UDP_SEGMENT
    std::vector<std::uint8_t> batch_ = std::vector<std::uint8_t>(kMaxBatchBytes);
    server::Waiter idle_;

    friend class Connection;
};

}  // namespace http3
