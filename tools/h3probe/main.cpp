// zg-h3probe: an HTTP/3 client for the tests, for what gtlsclient cannot send: any header
// section (forbidden fields, oversized heads, pseudo-header fields of its own), bodies that do not
// match their content-length, request trailers, Extended CONNECT with a WebSocket exchange, and
// handshakes that go silent, a request stream whose head never completes, and a GOAWAY of the
// client's own. It writes what happened as JSON lines on standard output:
//   {"event":"handshake","alpn":"h3","subject":"CN of the server's leaf certificate"}
//   {"event":"handshake_failed"}
//   {"event":"settings","id":N,"value":N}    (the server's SETTINGS frame, one line per setting)
//   {"event":"headers","stream":N,"fields":[[name,value],...]}
//   {"event":"data","stream":N,"bytes":N}    {"event":"trailers","stream":N,"fields":[...]}
//   {"event":"reset","stream":N,"code":N}    {"event":"write_shut","stream":N} (after STOP_SENDING)
//   {"event":"end","stream":N}               {"event":"goaway","id":N}
//   {"event":"stalled","stream":N}           {"event":"goaway_sent"}
//   {"event":"websocket","opcode":N,"payload":"..."}
//   {"event":"close","code":N,"application":true|false,"reason":"..."}
//   {"event":"timeout"}
// and exits 0 whatever the server did (1 only for bad arguments or a local failure).

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds of a monotonic clock, the unit ngtcp2 counts in. Timestamps given to the connection
// and comparisons with its expiry have to use this same clock.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::string json_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Flushed after each line, so that a test reading through a pipe sees an event while the probe is
// still running.
void emit(const std::string& line) { std::cout << line << "\n" << std::flush; }

// What the command line asks for. main() fills it in, then hands it over to the Probe, which keeps
// it until the end; the request fields and trailers are read from there.
struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string sni = "localhost";
    std::string alpn = "h3";
    std::vector<std::pair<std::string, std::string>> fields;  // pseudo-header fields included, in order
    // Unset means no body at all. An empty string still counts as a body: the request then gets a
    // data reader that ends at once.
    std::optional<std::string> data;
    std::vector<std::pair<std::string, std::string>> trailers;
    bool websocket = false;       // after a 2xx: one text frame, read the echo, then close
    bool websocket_hold = false;  // after the echo, keep the stream open (for the idle timeout)
    std::string websocket_text = "hello over h3";
    bool silent = false;          // send the first Initial (and the one after a Retry), then nothing
    bool keep_open = false;       // after the response, stay until the server closes or the timeout
    bool stall_head = false;  // first a stream with the start of a HEADERS frame only; the requests after it closed
    bool goaway = false;  // after the responses, send GOAWAY and stay until the server closes
    int requests = 1;  // the same request on this many streams
    double timeout = 10;
};

std::pair<std::string, std::string> split_field(const std::string& text) {
    // A leading colon belongs to the name of a pseudo-header field, so the search starts after it:
    // ":path: /x" gives ":path" and "/x". Text without a separator becomes a name with an empty
    // value.
    const auto colon = text.find(':', text.starts_with(":") ? 1 : 0);
    if (colon == std::string::npos) return {text, ""};
    std::string value = text.substr(colon + 1);
    // Only one space is dropped, so a value with more leading spaces can still be sent.
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return {text.substr(0, colon), value};
}

// A masked WebSocket frame from the client.
std::string ws_frame(std::uint8_t opcode, std::string_view payload) {
    std::string out;
    // The top bit marks the final fragment: each message is a single frame.
    out += static_cast<char>(0x80 | opcode);
    const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    // Up to 125 bytes the length sits in the second byte. Above that the byte holds 126 and two
    // big-endian bytes follow, so 300 is written as 126, 0x01, 0x2c. The payload must therefore
    // stay within 65535 bytes. The 0x80 in the second byte says that a mask follows.
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>((payload.size() >> 8) & 0xff);
        out += static_cast<char>(payload.size() & 0xff);
    }
    // The key travels in the frame just before the payload, which is what lets the server undo the
    // XOR.
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

// One request stream and its progress. Callbacks find it by stream id, and the WebSocket flags
// tell read_data whether the client's side may end yet.
struct Request {
    std::int64_t id = -1;
    std::string body;  // what is left to send
    bool body_done = false;
    // Set when the QUIC stream is closed, which is later than the end of the response: the request
    // side has to be finished too.
    bool ended = false;
    std::string received;  // WebSocket mode: bytes from the server not yet parsed
    // The text frame has been queued; from then on websocket_progress reads frames instead of
    // sending.
    bool ws_sent = false;
    // Nothing more will be sent, so read_data may report the end of the body.
    bool ws_done = false;
    bool write_shut = false;
    // The section being received, header or trailer; it is emptied when a new one begins.
    std::vector<std::pair<std::string, std::string>> current_fields;
};

// One connection from handshake to close, on one thread. run() alternates between writing, waiting
// and reading; ngtcp2 carries the stream bytes and nghttp3 turns them into requests and responses.
// The callbacks run inside those library calls and get the Probe as user data. Its address is
// handed to both libraries and to the TLS session, so the object must stay where it is once
// setup() has run.
class Probe {
public:
    explicit Probe(Options options) : options_(std::move(options)) {}
    // Released from the top layer down: HTTP/3, QUIC, the TLS session the connection uses, then
    // the credentials the session refers to. The checks allow for a set-up that stopped halfway.
    ~Probe() {
        if (h3_ != nullptr) nghttp3_conn_del(h3_);
        if (conn_ != nullptr) ngtcp2_conn_del(conn_);
        if (session_ != nullptr) gnutls_deinit(session_);
        if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
        if (fd_ >= 0) ::close(fd_);
    }

    int run();

private:
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Probe*>(ref->user_data)->conn_; }
    static Probe& of(void* user) { return *static_cast<Probe*>(user); }

    bool setup();
    bool setup_http3();
    void submit_requests();
    bool read_packets();
    bool write_packets();
    void on_settings_bytes(const std::uint8_t* data, std::size_t length);
    void websocket_progress(Request& r);
    // With a stalled head, the requests wait until that stream has closed and the server allows
    // enough new streams for all of them. With three requests, at least three must be available,
    // or some could not be opened.
    bool may_submit() const {
        if (!options_.stall_head) return true;
        return stalled_closed_ &&
               ngtcp2_conn_get_streams_bidi_left(conn_) >= static_cast<std::uint64_t>(options_.requests);
    }
    // Common name of the first certificate the server sent, or an empty string when there is none
    // or it cannot be read.
    std::string leaf_subject() const {
        unsigned int count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(session_, &count);
        if (chain == nullptr || count == 0) return "";
        gnutls_x509_crt_t leaf;
        if (gnutls_x509_crt_init(&leaf) != 0) return "";
        std::string cn(256, '\0');
        // GnuTLS takes the room in `size` and puts the real length there. A failure, such as a
        // name too long for the buffer, sets it to 0, so the resize below fits both cases.
        std::size_t size = cn.size();
        if (gnutls_x509_crt_import(leaf, &chain[0], GNUTLS_X509_FMT_DER) != 0 ||
            gnutls_x509_crt_get_dn_by_oid(leaf, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn.data(), &size) != 0) {
            size = 0;
        }
        gnutls_x509_crt_deinit(leaf);
        cn.resize(size);
        return cn;
    }
    // Null for a stream that is not a request, such as the control, QPACK or stalled one, so the
    // result has to be checked.
    Request* find(std::int64_t id) {
        for (auto& r : requests_) {
            if (r.id == id) return &r;
        }
        return nullptr;
    }
    bool all_ended() const {
        // With no request opened there is nothing that could end. Without this test an empty list
        // would count as finished, and the probe would leave at once.
        if (requests_.empty()) return false;
        for (const auto& r : requests_) {
            if (!r.ended) return false;
        }
        return true;
    }

    // QUIC callbacks.
    static void rand_cb(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
    }
    // Called when the connection needs another id for itself. Each id comes with its own stateless
    // reset token.
    static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void*) {
        gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length);
        cid->datalen = length;
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }
    // Only records and reports. HTTP/3 is started later, by run() or by the first stream data,
    // whichever comes first.
    static int handshake_completed(ngtcp2_conn*, void* user) {
        Probe& p = of(user);
        p.handshake_done_ = true;
        gnutls_datum_t alpn;
        std::string name;
        // If no protocol was agreed, the name stays empty and the event shows "alpn":"".
        if (gnutls_alpn_get_selected_protocol(p.session_, &alpn) == 0) {
            name.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
        }
        emit("{\"event\":\"handshake\",\"alpn\":" + json_text(name) + ",\"subject\":" + json_text(p.leaf_subject()) +
             "}");
        return 0;
    }
    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                const std::uint8_t* data, std::size_t length, void* user, void*) {
        Probe& p = of(user);
        // The low two bits of a QUIC stream id tell who opened it and whether it runs one way: ids
        // 3, 7 and 11 are the server's unidirectional streams. A first byte of 0x00 is the stream
        // type of the HTTP/3 control stream.
        if ((stream_id & 0x3) == 3 && p.control_stream_ < 0 && length > 0 && data[0] == 0x00) {
            p.control_stream_ = stream_id;
        }
        // The probe parses its own copy of these bytes to report the settings; nghttp3 is given
        // the same bytes below.
        if (stream_id == p.control_stream_) p.on_settings_bytes(data, length);
        // Stream data can arrive in the same batch of packets that completes the handshake, before
        // run() gets to its own setup_http3() call, so the HTTP/3 layer is created here on demand.
        if (p.h3_ == nullptr && !p.setup_http3()) return NGTCP2_ERR_CALLBACK_FAILURE;
        const auto n =
            nghttp3_conn_read_stream(p.h3_, stream_id, data, length, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        if (n < 0) {
            emit("{\"event\":\"http3_error\",\"error\":" + json_text(nghttp3_strerror(static_cast<int>(n))) + "}");
            ngtcp2_connection_close_error_set_application_error(
                &p.ccerr_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nullptr, 0);
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        // nghttp3 returns how many bytes it used up, not counting the payload of DATA frames. That
        // payload is credited in h3_recv_data, and bytes it had to hold back in h3_deferred.
        // Together they give each byte back once; if one were missing, the receive windows would
        // run dry and the server would stop sending.
        ngtcp2_conn_extend_max_stream_offset(p.conn_, stream_id, static_cast<std::uint64_t>(n));
        ngtcp2_conn_extend_max_offset(p.conn_, static_cast<std::uint64_t>(n));
        return 0;
    }
    static int acked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t length, void* user, void*) {
        Probe& p = of(user);
        // Lets nghttp3 release the buffers it holds until the server has acknowledged them.
        return nghttp3_conn_add_ack_offset(p.h3_, stream_id, length) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code, void* user,
                            void*) {
        Probe& p = of(user);
        // Without that flag the stream was closed with no application error code, so nghttp3 is
        // told "no error".
        if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
        if (p.h3_ != nullptr) (void)nghttp3_conn_close_stream(p.h3_, stream_id, code);
        if (Request* r = p.find(stream_id)) r->ended = true;
        // Opens the way for the real requests, see may_submit().
        if (stream_id == p.stalled_) p.stalled_closed_ = true;
        return 0;
    }
    // The server gave up its sending side. The request does not count as ended yet; that waits for
    // stream_close.
    static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* user,
                            void*) {
        Probe& p = of(user);
        emit("{\"event\":\"reset\",\"stream\":" + std::to_string(stream_id) + ",\"code\":" + std::to_string(code) +
             "}");
        if (p.h3_ != nullptr) (void)nghttp3_conn_shutdown_stream_read(p.h3_, stream_id);
        return 0;
    }
    // This side stopped reading (the QUIC layer calls it for its own stop-sending only).
    static int stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
        Probe& p = of(user);
        if (p.h3_ != nullptr) (void)nghttp3_conn_shutdown_stream_read(p.h3_, stream_id);
        return 0;
    }
    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
        Probe& p = of(user);
        // Counterpart of nghttp3_conn_block_stream in write_packets. Without it nghttp3 would
        // never offer this stream's data again after its window had once been full.
        return nghttp3_conn_unblock_stream(p.h3_, stream_id) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }
    static int extend_max_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
        of(user).streams_allowed_ = true;
        return 0;
    }

    // HTTP/3 callbacks.
    static int h3_acked(nghttp3_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }
    static int h3_recv_data(nghttp3_conn*, std::int64_t stream_id, const std::uint8_t* data, std::size_t length,
                            void* user, void*) {
        Probe& p = of(user);
        emit("{\"event\":\"data\",\"stream\":" + std::to_string(stream_id) + ",\"bytes\":" + std::to_string(length) +
             "}");
        // The body is only counted, so its bytes are returned to both flow-control windows right
        // away.
        ngtcp2_conn_extend_max_stream_offset(p.conn_, stream_id, length);
        ngtcp2_conn_extend_max_offset(p.conn_, length);
        // A chunk need not match a WebSocket frame, so the bytes are collected first and parsed
        // from the collected string.
        if (Request* r = p.find(stream_id); r != nullptr && p.options_.websocket) {
            r->received.append(reinterpret_cast<const char*>(data), length);
            p.websocket_progress(*r);
        }
        return 0;
    }
    static int h3_deferred(nghttp3_conn*, std::int64_t stream_id, std::size_t consumed, void* user, void*) {
        Probe& p = of(user);
        ngtcp2_conn_extend_max_stream_offset(p.conn_, stream_id, consumed);
        ngtcp2_conn_extend_max_offset(p.conn_, consumed);
        return 0;
    }
    static int h3_begin(nghttp3_conn*, std::int64_t stream_id, void* user, void*) {
        // Serves header and trailer sections alike. Clearing keeps the header fields out of the
        // trailers event.
        if (Request* r = of(user).find(stream_id)) r->current_fields.clear();
        return 0;
    }
    static int h3_header(nghttp3_conn*, std::int64_t stream_id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                         std::uint8_t, void* user, void*) {
        if (Request* r = of(user).find(stream_id)) {
            const auto n = nghttp3_rcbuf_get_buf(name);
            const auto v = nghttp3_rcbuf_get_buf(value);
            // Copied, because the buffers belong to nghttp3 and the fields are written out only
            // when the section ends.
            r->current_fields.emplace_back(std::string(reinterpret_cast<const char*>(n.base), n.len),
                                           std::string(reinterpret_cast<const char*>(v.base), v.len));
        }
        return 0;
    }
    static void emit_fields(const char* event, std::int64_t stream_id, const Request& r) {
        std::string line =
            std::string("{\"event\":\"") + event + "\",\"stream\":" + std::to_string(stream_id) + ",\"fields\":[";
        for (std::size_t i = 0; i < r.current_fields.size(); ++i) {
            if (i > 0) line += ",";
            line += "[" + json_text(r.current_fields[i].first) + "," + json_text(r.current_fields[i].second) + "]";
        }
        emit(line + "]}");
    }
    // Reports the section and, in WebSocket mode, decides how to go on: a 2xx status sends the
    // first frame, anything else ends the request side.
    static int h3_end_headers(nghttp3_conn*, std::int64_t stream_id, int, void* user, void*) {
        Probe& p = of(user);
        if (Request* r = p.find(stream_id)) {
            emit_fields("headers", stream_id, *r);
            if (!p.options_.websocket) return 0;
            bool accepted = false;
            for (const auto& [name, value] : r->current_fields) {
                // Three characters starting with 2, so "200" is accepted and "403" is not.
                if (name == ":status") accepted = value.size() == 3 && value[0] == '2';
            }
            if (accepted) {
                p.websocket_progress(*r);
            } else if (!r->ws_done) {
                // Refused: no WebSocket frame, the request side just ends.
                r->ws_sent = r->ws_done = true;
                // read_data has been answering "would block" for this stream. nghttp3 asks it
                // again only after a resume, and then gets the end of the body.
                nghttp3_conn_resume_stream(p.h3_, r->id);
            }
        }
        return 0;
    }
    static int h3_end_trailers(nghttp3_conn*, std::int64_t stream_id, int, void* user, void*) {
        if (Request* r = of(user).find(stream_id)) emit_fields("trailers", stream_id, *r);
        return 0;
    }
    static int h3_end_stream(nghttp3_conn*, std::int64_t stream_id, void*, void*) {
        emit("{\"event\":\"end\",\"stream\":" + std::to_string(stream_id) + "}");
        return 0;
    }
    // nghttp3 wants no more from the server on this stream; shutting down the read side makes QUIC
    // send STOP_SENDING.
    static int h3_stop_sending(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* user, void*) {
        return ngtcp2_conn_shutdown_stream_read(of(user).conn_, stream_id, code) == 0 ? 0
                                                                                      : NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    // The same for the sending side, where QUIC resets the stream with the code nghttp3 chose.
    static int h3_reset_stream(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* user, void*) {
        return ngtcp2_conn_shutdown_stream_write(of(user).conn_, stream_id, code) == 0 ? 0
                                                                                       : NGHTTP3_ERR_CALLBACK_FAILURE;
    }
    // A GOAWAY from the server. The client's own is reported by run() as "goaway_sent".
    static int h3_shutdown(nghttp3_conn*, std::int64_t id, void*) {
        emit("{\"event\":\"goaway\",\"id\":" + std::to_string(id) + "}");
        return 0;
    }
    // nghttp3 pulls the request body through this. The answer is one chunk while `body` holds
    // bytes, "would block" while a WebSocket exchange is still open, and otherwise the end, with
    // trailers if there are any. After "would block" the stream rests until
    // nghttp3_conn_resume_stream is called, so whoever sets `body` or `ws_done` later has to
    // resume it.
    static nghttp3_ssize read_data(nghttp3_conn*, std::int64_t stream_id, nghttp3_vec* vec, std::size_t count,
                                   std::uint32_t* pflags, void* user, void*) {
        Probe& p = of(user);
        Request* r = p.find(stream_id);
        if (r == nullptr || count == 0) return 0;
        if (!r->body.empty()) {
            // nghttp3 keeps only the pointer until the bytes are acknowledged, so the string must
            // outlive this call at a fixed address. A deque leaves its elements in place when it
            // grows at the end; a vector would move them, and with them the characters of short
            // strings.
            p.sending_.push_back(std::move(r->body));
            r->body.clear();
            vec[0].base = reinterpret_cast<std::uint8_t*>(p.sending_.back().data());
            vec[0].len = p.sending_.back().size();
            return 1;
        }
        if (p.options_.websocket && !r->ws_done) return NGHTTP3_ERR_WOULDBLOCK;
        *pflags |= NGHTTP3_DATA_FLAG_EOF;
        // The end flag closes only the body here. The second flag keeps the stream open, so that
        // the trailers can follow and end it.
        if (!p.options_.trailers.empty()) {
            std::vector<nghttp3_nv> nv;
            for (auto& [name, value] : p.options_.trailers) nv.push_back(make_nv(name, value));
            nghttp3_conn_submit_trailers(p.h3_, stream_id, nv.data(), nv.size());
            *pflags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
        }
        return 0;
    }

    // Points into the given strings, which must live until the submit call. Without a no-copy flag
    // nghttp3 makes its own copies there. The casts only match the field types of nghttp3_nv.
    static nghttp3_nv make_nv(const std::string& name, const std::string& value) {
        nghttp3_nv nv{};
        nv.name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data()));
        nv.namelen = name.size();
        nv.value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data()));
        nv.valuelen = value.size();
        nv.flags = NGHTTP3_NV_FLAG_NONE;
        return nv;
    }

    Options options_;
    int fd_ = -1;
    sockaddr_storage local_{};
    socklen_t local_length_ = 0;
    sockaddr_storage remote_{};
    socklen_t remote_length_ = 0;
    ngtcp2_conn* conn_ = nullptr;
    nghttp3_conn* h3_ = nullptr;
    gnutls_session_t session_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    // Link from the TLS session back to the connection, filled in by setup().
    ngtcp2_crypto_conn_ref conn_ref_{};
    ngtcp2_connection_close_error ccerr_{};
    std::vector<Request> requests_;
    std::deque<std::string> sending_;  // request bytes handed to the HTTP/3 layer (kept until the end)
    // Start of the server's control stream, gathered until its first frame is complete.
    std::string settings_buffer_;
    std::int64_t control_stream_ = -1;
    bool settings_done_ = false;
    bool handshake_done_ = false;
    bool streams_allowed_ = false;
    bool submitted_ = false;
    bool closed_ = false;
    // Packets sent by a silent client; run() stops writing once there are two.
    int flights_ = 0;
    // Stays -1 until the stream is opened, which also keeps run() from opening a second one.
    std::int64_t stalled_ = -1;
    std::string stalled_bytes_;  // what is left to send of the stalled stream
    bool stalled_closed_ = false;
    bool goaway_sent_ = false;
};

// Reads QUIC variable-length integers from the front of `s`.
bool read_varint(std::string_view& s, std::uint64_t& out) {
    if (s.empty()) return false;
    const auto first = static_cast<std::uint8_t>(s[0]);
    // The top two bits of the first byte give the length: 1, 2, 4 or 8 bytes. For 40 50 the bits
    // are 01, so two bytes are read: the first adds 0 and the second makes the value 0x50, or 80.
    const std::size_t length = std::size_t{1} << (first >> 6);
    // Nothing has been taken from `s` or stored yet, so a caller can try again once more bytes
    // have arrived.
    if (s.size() < length) return false;
    out = first & 0x3f;
    for (std::size_t i = 1; i < length; ++i) out = (out << 8) | static_cast<std::uint8_t>(s[i]);
    s.remove_prefix(length);
    return true;
}

// The stream may arrive in pieces, so each call adds to the buffer and parses again from its start
// until stream type, frame type, length and whole payload are present. HTTP/3 requires SETTINGS to
// be the first frame on the control stream, so one frame is enough.
void Probe::on_settings_bytes(const std::uint8_t* data, std::size_t length) {
    if (settings_done_) return;
    settings_buffer_.append(reinterpret_cast<const char*>(data), length);
    std::string_view s = settings_buffer_;
    std::uint64_t stream_type = 0;
    std::uint64_t frame_type = 0;
    std::uint64_t frame_length = 0;
    if (!read_varint(s, stream_type) || !read_varint(s, frame_type) || !read_varint(s, frame_length)) return;
    if (s.size() < frame_length) return;
    // Set before the type is checked: a first frame of another kind ends the search as well.
    settings_done_ = true;
    if (frame_type != 0x04) return;
    std::string_view payload = s.substr(0, frame_length);
    while (!payload.empty()) {
        std::uint64_t id = 0;
        std::uint64_t value = 0;
        // A pair cut short by the end of the payload ends the list; the pairs before it have been
        // reported.
        if (!read_varint(payload, id) || !read_varint(payload, value)) break;
        emit("{\"event\":\"settings\",\"id\":" + std::to_string(id) + ",\"value\":" + std::to_string(value) + "}");
    }
}

// First called when a 2xx arrives, to send the text frame, and then for each chunk received, to
// read what came back. It handles at most one frame per call.
void Probe::websocket_progress(Request& r) {
    if (!r.ws_sent) {
        r.ws_sent = true;
        r.body = ws_frame(0x1, options_.websocket_text);
        nghttp3_conn_resume_stream(h3_, r.id);
        return;
    }
    // One unmasked frame from the server: its header, then the payload.
    std::string_view s = r.received;
    if (s.size() < 2) return;
    const std::uint8_t opcode = static_cast<std::uint8_t>(s[0]) & 0x0f;
    std::size_t length = static_cast<std::uint8_t>(s[1]) & 0x7f;
    std::size_t header = 2;
    // 126 means that the length is in the next two bytes, high byte first: 0x01 0x2c is 300, and
    // the payload starts at offset 4.
    if (length == 126) {
        if (s.size() < 4) return;
        length = (std::size_t{static_cast<std::uint8_t>(s[2])} << 8) | static_cast<std::uint8_t>(s[3]);
        header = 4;
    }
    // An incomplete frame stays in `received` and is parsed again from its start with the next
    // chunk.
    if (s.size() < header + length) return;
    emit("{\"event\":\"websocket\",\"opcode\":" + std::to_string(opcode) +
         ",\"payload\":" + json_text(s.substr(header, length)) + "}");
    r.received.erase(0, header + length);
    // The first frame from the server completes the exchange, unless the stream is to be held
    // open; then read_data goes on answering "would block".
    if (!r.ws_done && !options_.websocket_hold) {
        r.ws_done = true;
        nghttp3_conn_resume_stream(h3_, r.id);  // the end of the client's stream
    }
}

// Prepares the socket, then the TLS session, then the QUIC connection that needs both. It returns
// false at the first failure and leaves the clean-up to the destructor. No packet is sent yet.
bool Probe::setup() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options_.port);
    // Only the first address found is tried.
    if (getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
    std::memcpy(&remote_, found->ai_addr, found->ai_addrlen);
    remote_length_ = found->ai_addrlen;
    fd_ = ::socket(found->ai_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    freeaddrinfo(found);
    // Connecting a UDP socket sends nothing. It fixes the peer for send() and recv(), and lets the
    // system choose the local address, which is read below because ngtcp2 needs both ends of the
    // path.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&remote_), remote_length_) != 0) return false;
    local_length_ = sizeof(local_);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_length_) != 0) return false;

    gnutls_certificate_allocate_credentials(&credentials_);
    if (gnutls_init(&session_, GNUTLS_CLIENT) != 0) return false;
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return false;
    // QUIC runs on TLS 1.3 only, and its clients must not use the middlebox compatibility mode,
    // which is why that is switched off.
    if (gnutls_priority_set_direct(session_,
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                   "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) != 0) {
        return false;
    }
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options_.alpn.data()),
                        static_cast<unsigned int>(options_.alpn.size())};
    // Offers exactly the one protocol from the options, so a test can also propose a name the
    // server does not know.
    gnutls_alpn_set_protocols(session_, &alpn, 1, 0);
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, options_.sni.data(), options_.sni.size());
    // The GnuTLS glue of ngtcp2 gets from the session to this struct and then asks get_conn for
    // the connection. conn_ is read at that moment, so it may still be null here.
    conn_ref_.get_conn = &Probe::get_conn;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_, &conn_ref_);

    ngtcp2_callbacks cb{};
    // The ngtcp2_crypto functions take care of the TLS messages and the packet protection. The
    // probe's own callbacks start at `rand`.
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = new_cid;
    cb.handshake_completed = handshake_completed;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stop_sending;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.extend_max_local_streams_bidi = extend_max_bidi;

    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    // The client invents the first destination id, and the server replaces it with its own during
    // the handshake. QUIC requires it to be unpredictable and at least 8 bytes long.
    dcid.datalen = 18;
    scid.datalen = 17;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_path path{};
    path.local.addr = reinterpret_cast<sockaddr*>(&local_);
    path.local.addrlen = local_length_;
    path.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
    path.remote.addrlen = remote_length_;
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    // The handshake limit and the idle limit below both equal the probe's own time limit, 10
    // seconds unless the options say otherwise.
    settings.handshake_timeout = static_cast<ngtcp2_duration>(options_.timeout * NGTCP2_SECONDS);
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Receive windows: 1 MiB per stream and 4 MiB for the connection. The callbacks extend them as
    // data is used up, so longer responses pass too.
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_stream_data_bidi_remote = 1 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 4 << 20;
    // An HTTP/3 server needs three unidirectional streams of its own: control, QPACK encoder and
    // QPACK decoder.
    params.initial_max_streams_uni = 8;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(options_.timeout * NGTCP2_SECONDS);
    if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               this) != 0) {
        return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    ngtcp2_connection_close_error_default(&ccerr_);
    return true;
}

// Called by run() or recv_stream_data, each only while h3_ is null, so it happens once. If a later
// step fails, h3_ is already set and the destructor frees it.
bool Probe::setup_http3() {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = h3_acked;
    cb.recv_data = h3_recv_data;
    cb.deferred_consume = h3_deferred;
    cb.begin_headers = h3_begin;
    cb.recv_header = h3_header;
    cb.end_headers = h3_end_headers;
    // Trailers share the begin and field callbacks with headers; only the end callback differs,
    // and it decides the event name.
    cb.begin_trailers = h3_begin;
    cb.recv_trailer = h3_header;
    cb.end_trailers = h3_end_trailers;
    cb.end_stream = h3_end_stream;
    cb.stop_sending = h3_stop_sending;
    cb.reset_stream = h3_reset_stream;
    cb.shutdown = h3_shutdown;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this) != 0) return false;
    std::int64_t control = -1;
    std::int64_t encoder = -1;
    std::int64_t decoder = -1;
    // The control stream and the two QPACK streams must be open and bound before nghttp3 can send
    // anything. This fails if the server does not allow three unidirectional streams.
    if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
        nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0 ||
        nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
        return false;
    }
    return true;
}

// Opens the streams first and fills requests_, then submits the same field section on each of
// them. The fields go out as given: no content-length is added or adjusted, which is how a
// mismatch with the body can be produced.
void Probe::submit_requests() {
    // Set even if some streams are refused, so run() does not submit a second time.
    submitted_ = true;
    std::vector<nghttp3_nv> nv;
    for (auto& [name, value] : options_.fields) nv.push_back(make_nv(name, value));
    for (int i = 0; i < options_.requests; ++i) {
        Request r;
        // The server's stream limit has been reached. The streams opened so far are still used:
        // with a limit of 2 and three requests, two are sent and one refusal is reported.
        if (ngtcp2_conn_open_bidi_stream(conn_, &r.id, nullptr) != 0) {
            emit("{\"event\":\"stream_refused\"}");
            break;
        }
        if (options_.data) r.body = *options_.data;
        requests_.push_back(std::move(r));
    }
    nghttp3_data_reader reader{&Probe::read_data};
    // Without a reader nghttp3 ends the stream right after the header section. A WebSocket
    // exchange and trailers need the stream to go on, even when no body was given.
    const bool has_body = options_.data.has_value() || options_.websocket || !options_.trailers.empty();
    for (auto& r : requests_) {
        nghttp3_conn_submit_request(h3_, r.id, nv.data(), nv.size(), has_body ? &reader : nullptr, nullptr);
    }
}

// Takes packets until the socket has none left. False makes run() leave its loop.
bool Probe::read_packets() {
    std::array<std::uint8_t, 65536> buffer;
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        // An empty socket is the normal way out. A refused connection is the ICMP answer to an
        // earlier send; it is tolerated, and the probe goes on until a timer or the deadline ends
        // it.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED;
        ngtcp2_path path{};
        path.local.addr = reinterpret_cast<sockaddr*>(&local_);
        path.local.addrlen = local_length_;
        path.remote.addr = reinterpret_cast<sockaddr*>(&remote_);
        path.remote.addrlen = remote_length_;
        ngtcp2_pkt_info pi{};
        // The stream and HTTP/3 callbacks run inside this call, so their events are printed before
        // any close reported below.
        const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, buffer.data(), static_cast<std::size_t>(n), now_ts());
        if (rv != 0) {
            ngtcp2_connection_close_error error;
            ngtcp2_conn_get_connection_close_error(conn_, &error);
            // Draining, an error code or a reason text points to a close sent by the server,
            // reported with its details. Otherwise the failure arose on this side and only
            // ngtcp2's own error is named.
            if (rv == NGTCP2_ERR_DRAINING || error.error_code != 0 || error.reasonlen > 0) {
                emit("{\"event\":\"close\",\"code\":" + std::to_string(error.error_code) + ",\"application\":" +
                     (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "true" : "false") +
                     ",\"reason\":" +
                     json_text(std::string_view(reinterpret_cast<const char*>(error.reason), error.reasonlen)) + "}");
            } else {
                emit("{\"event\":\"quic_error\",\"error\":" + json_text(ngtcp2_strerror(rv)) + "}");
            }
            if (!handshake_done_) emit("{\"event\":\"handshake_failed\"}");
            // Ends the loop in run(), and also keeps it from reporting a timeout or sending a
            // close of its own.
            closed_ = true;
            return false;
        }
    }
}

// Builds and sends packets until there is nothing to send or nothing may be sent. The limit of 64
// passes lets run() get back to reading; a pass that only adds data to an unfinished packet counts
// as well.
bool Probe::write_packets() {
    std::array<std::uint8_t, 1500> buffer;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    for (int packets = 0; packets < 64; ++packets) {
        // The stalled stream goes straight to ngtcp2, since nghttp3 would only write complete
        // frames. No end flag is given, so the server goes on waiting for the rest.
        if (!stalled_bytes_.empty()) {
            ngtcp2_vec raw{reinterpret_cast<std::uint8_t*>(stalled_bytes_.data()), stalled_bytes_.size()};
            ngtcp2_ssize taken = -1;
            ngtcp2_pkt_info raw_pi{};
            const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &raw_pi, buffer.data(), buffer.size(), &taken,
                                                     NGTCP2_WRITE_STREAM_FLAG_NONE, stalled_, &raw, 1, now_ts());
            if (n < 0) return false;
            // ngtcp2 may take only part of the bytes; the rest is offered again in the next pass.
            if (taken > 0) stalled_bytes_.erase(0, static_cast<std::size_t>(taken));
            if (n == 0) return true;
            (void)::send(fd_, buffer.data(), static_cast<std::size_t>(n), 0);
            continue;
        }
        std::int64_t stream_id = -1;
        int fin = 0;
        std::array<nghttp3_vec, 16> vec{};
        nghttp3_ssize count = 0;
        // When the connection window is full nghttp3 is not asked. The stream id then stays -1,
        // and ngtcp2 still writes what belongs to no stream, such as handshake data and
        // acknowledgements.
        if (h3_ != nullptr && ngtcp2_conn_get_max_data_left(conn_) > 0) {
            count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec.data(), vec.size());
            if (count < 0) return false;
        }
        ngtcp2_ssize accepted = -1;
        // Lets data from several streams share a packet: ngtcp2 keeps the packet open while there
        // is room and reports that as NGTCP2_ERR_WRITE_MORE.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_pkt_info pi{};
        const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buffer.data(), buffer.size(), &accepted, flags,
                                                 stream_id, reinterpret_cast<const ngtcp2_vec*>(vec.data()),
                                                 static_cast<std::size_t>(count), now_ts());
        if (n < 0) {
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                // This stream's window is used up. nghttp3 skips it until extend_max_stream_data
                // unblocks it, so the other streams can go on.
                nghttp3_conn_block_stream(h3_, stream_id);
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
                // The server asked this side to stop sending (STOP_SENDING): the request side is reset.
                if (Request* r = find(stream_id); r != nullptr && !r->write_shut) {
                    // Keeps the event to one per request, however often the stream comes up again.
                    r->write_shut = true;
                    emit("{\"event\":\"write_shut\",\"stream\":" + std::to_string(stream_id) + "}");
                }
                nghttp3_conn_shutdown_stream_write(h3_, stream_id);
                continue;
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                // The bytes are in the packet although it is not finished. nghttp3 has to be told,
                // or it would offer the same bytes again.
                nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(accepted));
                continue;
            }
            return false;
        }
        // -1 means no stream data went into the packet. 0 still counts, because it can be the bare
        // end of a stream, which nghttp3 must learn about as well.
        if (accepted >= 0) nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(accepted));
        if (n == 0) return true;
        (void)::send(fd_, buffer.data(), static_cast<std::size_t>(n), 0);
        if (options_.silent) {
            ++flights_;
            return true;  // one packet per flight
        }
    }
    return true;
}

// Each round writes, moves the session one step on when it is ready, waits for a packet or a
// timer, and reads. What the server does shows only in the events; 1 is returned only for failures
// on this side.
int Probe::run() {
    if (!setup()) {
        std::cerr << "zg-h3probe: set-up failed\n";
        return 1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(options_.timeout * 1000));
    while (Clock::now() < deadline && !closed_) {
        // A silent client sends its first Initial and, after a Retry, the retried one.
        if (!options_.silent || flights_ < 2) {
            if (!write_packets()) break;
        }
        if (handshake_done_ && h3_ == nullptr && !setup_http3()) {
            std::cerr << "zg-h3probe: HTTP/3 set-up failed\n";
            return 1;
        }
        if (handshake_done_ && h3_ != nullptr && options_.stall_head && stalled_ < 0) {
            // A HEADERS frame announcing 80 bytes of field section, none of which follow.
            if (ngtcp2_conn_open_bidi_stream(conn_, &stalled_, nullptr) != 0) {
                std::cerr << "zg-h3probe: no stream for the stalled head\n";
                return 1;
            }
            // 0x01 is the HEADERS frame type, and 40 50 is the two-byte integer 80. The next
            // write_packets call sends these bytes ahead of anything else.
            stalled_bytes_ = std::string("\x01\x40\x50", 3);
            emit("{\"event\":\"stalled\",\"stream\":" + std::to_string(stalled_) + "}");
            // Back to the top, so that the new bytes are written before the loop waits in poll();
            // the same goes for the other two steps below.
            continue;
        }
        // Without any field no request is made, and the probe only holds the connection until it
        // is closed or time runs out.
        if (handshake_done_ && h3_ != nullptr && !submitted_ && !options_.fields.empty() && may_submit()) {
            submit_requests();
            continue;
        }
        if (submitted_ && all_ended()) {
            if (options_.goaway && !goaway_sent_) {
                goaway_sent_ = true;
                // This only queues the GOAWAY; the write at the top of the next round sends it.
                // The flag set before it keeps this to one time.
                if (const int rv = nghttp3_conn_shutdown(h3_); rv != 0) {
                    std::cerr << "zg-h3probe: GOAWAY failed: " << nghttp3_strerror(rv) << "\n";
                    return 1;
                }
                emit("{\"event\":\"goaway_sent\"}");
                continue;
            }
            if (!options_.keep_open && !options_.goaway) break;
        }
        const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
        const ngtcp2_tstamp now = now_ts();
        // Waits until the next ngtcp2 timer, rounded up to the millisecond: 2.5 ms ahead gives 3.
        // The cap of 100 ms is applied before the cast, so a timer that is far off or not set fits
        // in an int, and the deadline is checked often enough.
        int wait_ms = expiry > now ? static_cast<int>(std::min<ngtcp2_tstamp>((expiry - now) / 1000000 + 1, 100)) : 0;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, wait_ms) > 0) {
            if (!read_packets()) break;
        }
        // The result of the timer call is dropped here, so a silent client is not ended by its own
        // timers. It stays until the server closes or the deadline passes.
        if (options_.silent) {
            if (flights_ >= 2) continue;
            (void)ngtcp2_conn_handle_expiry(conn_, now_ts());
            continue;
        }
        // Handling the timer only updates the connection's state; anything to be resent goes out
        // with the next write_packets call. An error here means the connection is over, for
        // example because the idle or handshake limit was reached.
        if (ngtcp2_conn_get_expiry(conn_) <= now_ts()) {
            if (const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts()); rv != 0) {
                emit("{\"event\":\"quic_error\",\"error\":" + json_text(ngtcp2_strerror(rv)) + "}");
                if (!handshake_done_) emit("{\"event\":\"handshake_failed\"}");
                closed_ = true;
            }
        }
    }
    if (!closed_ && Clock::now() >= deadline) emit("{\"event\":\"timeout\"}");
    if (!closed_ && conn_ != nullptr && !options_.silent) {
        std::array<std::uint8_t, 1500> buffer;
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        // Says goodbye with "no error", so the server need not wait for its idle timeout. A silent
        // client skips this, because it must not send anything more.
        ngtcp2_connection_close_error_set_application_error(&ccerr_, NGHTTP3_H3_NO_ERROR, nullptr, 0);
        const auto n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buffer.data(), buffer.size(), &ccerr_, now_ts());
        if (n > 0) (void)::send(fd_, buffer.data(), static_cast<std::size_t>(n), 0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after the current one and moves `i` past it, so the loop does not
        // read the value as an option. At the end of the list the program exits with 1.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << "zg-h3probe: " << a << " needs a value\n";
                std::exit(1);
            }
            return args[++i];
        };
        if (a == "--host") {
            options.host = value();
        } else if (a == "--port") {
            options.port = static_cast<std::uint16_t>(std::stoi(value()));
        } else if (a == "--sni") {
            options.sni = value();
        } else if (a == "--alpn") {
            options.alpn = value();
        } else if (a == "--header" || a == "-H") {
            options.fields.push_back(split_field(value()));
        } else if (a == "--data") {
            options.data = value();
        } else if (a == "--data-size") {
            // A size of 5 sends "xxxxx". This and --data set the same option, so the later one
            // wins.
            options.data = std::string(static_cast<std::size_t>(std::stoul(value())), 'x');
        } else if (a == "--trailer") {
            options.trailers.push_back(split_field(value()));
        } else if (a == "--websocket") {
            options.websocket = true;
        } else if (a == "--websocket-hold") {
            // Holding the stream makes sense only within a WebSocket exchange, so this option
            // switches that on too.
            options.websocket = true;
            options.websocket_hold = true;
        } else if (a == "--websocket-text") {
            options.websocket_text = value();
        } else if (a == "--silent") {
            options.silent = true;
        } else if (a == "--keep-open") {
            options.keep_open = true;
        } else if (a == "--stall-head") {
            options.stall_head = true;
        } else if (a == "--goaway") {
            options.goaway = true;
        } else if (a == "--requests") {
            options.requests = std::stoi(value());
        } else if (a == "--timeout") {
            options.timeout = std::stod(value());
        } else {
            std::cerr << "zg-h3probe: unknown argument " << a << "\n";
            return 1;
        }
    }
    // 0 is the default, and so means that no port was given.
    if (options.port == 0) {
        std::cerr << "zg-h3probe: --port is required\n";
        return 1;
    }
    Probe probe(std::move(options));
    return probe.run();
}
