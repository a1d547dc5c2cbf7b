/*
 * Checks the classification an error carries next to its text: kind, I/O kind, side, phase and
 * whether a retry makes sense. Errors are built from plain text, through the `data_plane` and `io`
 * factories, or from Asio error codes by way of `io_error`. The main rule is that wrapping an
 * error in context changes what is printed first but leaves the classification as it was, so
 * callers can decide on an error however deeply it was wrapped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "base/io_error.h"

namespace {

using base::Error;
using base::ErrorKind;
using base::ErrorSide;
using base::IoKind;

TEST(DataPlaneError, PlainErrorsCarryNoKind) {
    // An error built from text alone falls back to neutral values, so code that reads the
    // classification needs no special case for it.
    const Error plain("backend refused");
    EXPECT_EQ(plain.kind(), ErrorKind::none);
    EXPECT_EQ(plain.io_kind(), IoKind::other);
    EXPECT_EQ(plain.side(), ErrorSide::internal);
    EXPECT_FALSE(plain.retryable());
    EXPECT_EQ(plain.message(), "backend refused");
}

TEST(DataPlaneError, KindSideAndRetrySurviveContext) {
    // The expected classification for one error. `phase` comes last with a default, so rows that
    // set no phase can leave it out.
    struct Case {
        Error error;
        ErrorKind kind;
        IoKind io;
        ErrorSide side;
        bool retry;
        base::ErrorPhase phase = base::ErrorPhase::none;
    };
    // The rows vary one aspect at a time. The last one is built for the backend and then changed
    // to the client side, to show that the later setter wins.
    const std::vector<Case> cases = {
        {Error::data_plane(ErrorKind::connect, ErrorSide::backend, "dial").with_retry(), ErrorKind::connect,
         IoKind::other, ErrorSide::backend, true},
        {Error::data_plane(ErrorKind::dns, ErrorSide::backend, "lookup")
             .with_phase(base::ErrorPhase::connect)
             .with_retry(),
         ErrorKind::dns, IoKind::other, ErrorSide::backend, true, base::ErrorPhase::connect},
        {Error::io(IoKind::unexpected_eof, ErrorSide::backend, "head").with_phase(base::ErrorPhase::exchange),
         ErrorKind::io, IoKind::unexpected_eof, ErrorSide::backend, false, base::ErrorPhase::exchange},
        {Error::data_plane(ErrorKind::tls, ErrorSide::client, "handshake"), ErrorKind::tls, IoKind::other,
         ErrorSide::client, false},
        {Error::data_plane(ErrorKind::protocol, ErrorSide::backend, "bad head"), ErrorKind::protocol, IoKind::other,
         ErrorSide::backend, false},
        {Error::data_plane(ErrorKind::timeout, ErrorSide::backend, "connect time limit"), ErrorKind::timeout,
         IoKind::other, ErrorSide::backend, false},
        {Error::data_plane(ErrorKind::policy, ErrorSide::internal, "address refused"), ErrorKind::policy, IoKind::other,
         ErrorSide::internal, false},
        {Error::io(IoKind::timed_out, ErrorSide::client, "body idle timeout"), ErrorKind::io, IoKind::timed_out,
         ErrorSide::client, false},
        {Error::io(IoKind::broken_pipe, ErrorSide::backend, "write").with_side(ErrorSide::client).with_retry(true),
         ErrorKind::io, IoKind::broken_pipe, ErrorSide::client, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        // The same error bare, wrapped once, and wrapped twice with a formatted message. The last
        // form works on a copy, so the original stays as the reference.
        for (const Error& error :
             {c.error, c.error.context("outer"), Error(c.error).context("middle").context("outer {}", 2)}) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.io_kind(), c.io);
            EXPECT_EQ(error.side(), c.side);
            EXPECT_EQ(error.retryable(), c.retry);
            EXPECT_EQ(error.phase(), c.phase);
            // The chain runs from the outermost message to the innermost, so the original text is
            // its last element even after two wraps.
            EXPECT_EQ(error.chain().back(), c.error.message());
        }
        // `joined` puts the chain on one line, outermost first: wrapping "dial" gives "outer:
        // dial".
        EXPECT_EQ(c.error.context("outer").joined(), "outer: " + c.error.message());
    }
}

TEST(DataPlaneError, OnlyAnIoErrorHasAnIoKind) {
    EXPECT_TRUE(Error::io(IoKind::timed_out, ErrorSide::backend, "lookup").is_io(IoKind::timed_out));
    // A time limit of our own is no I/O "timed out".
    const auto limit = Error::data_plane(ErrorKind::timeout, ErrorSide::backend, "connect time limit");
    // The kind is `timeout`, not `io`, so the question about an I/O timeout is answered no and the
    // I/O kind stays at `other`.
    EXPECT_FALSE(limit.is_io(IoKind::timed_out));
    EXPECT_EQ(limit.io_kind(), IoKind::other);
    // Equal text is not enough for equality: these two differ in their classification.
    EXPECT_NE(limit, Error("connect time limit"));
    EXPECT_EQ(Error("x"), Error("x"));
}

TEST(DataPlaneError, KindsHaveTheirNames) {
    // I/O kinds read as phrases with spaces, while the other enums give a single lower-case word.
    // Changing a name breaks these checks.
    EXPECT_EQ(base::name(IoKind::unexpected_eof), "unexpected end of file");
    EXPECT_EQ(base::name(IoKind::connection_reset), "connection reset");
    EXPECT_EQ(base::name(ErrorKind::tls), "tls");
    EXPECT_EQ(base::name(ErrorKind::dns), "dns");
    EXPECT_EQ(base::name(base::ErrorPhase::connect), "connect");
    EXPECT_EQ(base::name(ErrorSide::backend), "backend");
}

TEST(IoError, AsioCodesMapToTheirKinds) {
    namespace error = boost::asio::error;
    // The codes come from several categories: `eof` and `host_not_found` are Asio's own, while the
    // last two are raw errno values in the generic and system categories. The mapping therefore
    // cannot depend on one category. Codes without a matching kind, such as `operation_aborted`,
    // end up as `other`.
    const std::vector<std::pair<boost::system::error_code, IoKind>> cases = {
        {error::timed_out, IoKind::timed_out},
        {error::connection_refused, IoKind::connection_refused},
        {error::connection_reset, IoKind::connection_reset},
        {error::connection_aborted, IoKind::connection_aborted},
        {error::not_connected, IoKind::not_connected},
        {error::broken_pipe, IoKind::broken_pipe},
        {error::eof, IoKind::unexpected_eof},
        {error::would_block, IoKind::would_block},
        {error::access_denied, IoKind::permission_denied},
        {error::host_not_found, IoKind::not_found},
        {error::operation_aborted, IoKind::other},
        {error::network_unreachable, IoKind::other},
        {boost::system::error_code(ETIMEDOUT, boost::system::generic_category()), IoKind::timed_out},
        {boost::system::error_code(ECONNRESET, boost::system::system_category()), IoKind::connection_reset},
    };
    for (const auto& [code, kind] : cases) {
        SCOPED_TRACE(code.message());
        EXPECT_EQ(base::io_kind_of(code), kind);
        // Without a text of its own the error takes the code's message; the third argument, used
        // in the last check of the loop, replaces it.
        const Error error = base::io_error(code, ErrorSide::backend);
        EXPECT_EQ(error.kind(), ErrorKind::io);
        EXPECT_EQ(error.io_kind(), kind);
        EXPECT_EQ(error.side(), ErrorSide::backend);
        EXPECT_EQ(error.message(), code.message());
        EXPECT_EQ(base::io_error(code, ErrorSide::client, "read failed").message(), "read failed");
    }
}

}  // namespace
