// Start-up locks: putting the locked listeners into a stored document and checking documents
// against them.

#include <string>

#include <gtest/gtest.h>

#include "model/config/document.h"
#include "model/settings/startup_locks.h"
#include "unit/config/records.h"

namespace {

// Takes the parsed value with no fallback, unlike the builder of the same name in records.h, so a
// bad literal does not quietly turn into a default address.
net::SocketAddress addr(std::string_view text) { return net::parse_socket_address(text).value(); }

// The name "Mine" marks a listener that belongs to the document, so a test can tell it from one
// that the locks added.
settings::NamedListener listener(std::string id, std::string_view address, bool tls) {
    settings::NamedListener out;
    out.id = std::move(id);
    out.name = "Mine";
    out.binding.address = addr(address);
    out.binding.tls = tls;
    return out;
}

// Returns the refusal message, or an empty string when the document respects the locks. The admin
// argument is the administration address handed to validate() beside the document; its default
// equals the address used by the administration lock further down.
std::string verdict(const settings::StartupLocks& locks, const config::Config& document,
                    std::string_view admin = "127.0.0.1:9090") {
    auto checked = locks.validate(document, addr(admin));
    return checked ? "" : checked.error().message();
}

TEST(StartupLocks, AppendsLockedListenersWithScopeByAddress) {
    config::Config document;
    const settings::StartupLocks locks = test_records::locks("0.0.0.0:8080", "127.0.0.1:8443", {});
    // Both locked listeners are missing here, yet the message names the HTTP one: it is checked
    // first.
    EXPECT_EQ(verdict(locks, document),
              "HTTP listener 0.0.0.0:8080 is fixed by systemd/startup and cannot be removed, "
              "disabled, or changed");
    locks.ensure_config(document);
    ASSERT_EQ(document.listeners.endpoints.size(), 2u);

    const settings::NamedListener& http = document.listeners.endpoints[0];
    EXPECT_EQ(http.id, "systemd-http");
    EXPECT_EQ(http.name, "HTTP (startup locked)");
    EXPECT_EQ(http.scope, settings::ListenerScope::public_);
    EXPECT_TRUE(http.enabled);
    // The added plain listener has HTTP/2 switched off, hence the explicit second false.
    EXPECT_EQ(http.binding, test_records::socket("0.0.0.0:8080", false, false));
    EXPECT_TRUE(http.additional_addresses.empty());

    const settings::NamedListener& https = document.listeners.endpoints[1];
    EXPECT_EQ(https.id, "systemd-https");
    EXPECT_EQ(https.name, "HTTPS (startup locked)");
    EXPECT_EQ(https.scope, settings::ListenerScope::internal);
    // The added TLS listener has HTTP/2 on, which is the builder's default, and also carries
    // default HTTP/3 settings. Without setting http3 here the comparison would fail.
    vhost::Listener secure = test_records::socket("127.0.0.1:8443", true);
    secure.http3 = http3::Settings{};
    EXPECT_EQ(https.binding, secure);
    EXPECT_EQ(verdict(locks, document), "");

    // Start-up runs it once; a second run finds the listeners and adds nothing.
    locks.ensure_config(document);
    EXPECT_EQ(document.listeners.endpoints.size(), 2u);

    // The IPv6 loopback address counts as internal too, not just 127.0.0.1.
    config::Config loopback;
    test_records::locks("[::1]:8080", {}, {}).ensure_config(loopback);
    EXPECT_EQ(loopback.listeners.endpoints.at(0).scope, settings::ListenerScope::internal);
}

TEST(StartupLocks, SwitchesOnAnExistingListenerAndPicksAFreeId) {
    config::Config document;
    // The last two entries exist to occupy the ids that a new HTTPS listener would try first;
    // their own addresses play no part in the locks.
    document.listeners.endpoints = {listener("tls-here", "127.0.0.1:8080", true), listener("off", "127.0.0.9:1", false),
                                    listener("systemd-https", "127.0.0.1:1", true),
                                    listener("systemd-https-2", "127.0.0.1:2", true)};
    document.listeners.endpoints[1].enabled = false;
    document.listeners.endpoints[1].additional_addresses = {addr("127.0.0.1:8080")};

    // The disabled listener serves the address as an additional one: it is switched on. The TLS
    // listener on the same address does not serve an HTTP lock.
    settings::ensure_locked_listener(document, addr("127.0.0.1:8080"), false);
    // Still four: a listener that already covers the address is reused, and its name is left
    // alone.
    ASSERT_EQ(document.listeners.endpoints.size(), 4u);
    EXPECT_TRUE(document.listeners.endpoints[1].enabled);
    EXPECT_EQ(document.listeners.endpoints[1].name, "Mine");

    settings::ensure_locked_listener(document, addr("127.0.0.1:9443"), true);
    ASSERT_EQ(document.listeners.endpoints.size(), 5u);
    // No listener serves port 9443, so one is appended. "systemd-https" and "systemd-https-2" are
    // taken, so the suffix counts on to 3.
    EXPECT_EQ(document.listeners.endpoints[4].id, "systemd-https-3");
}

TEST(StartupLocks, ValidateRefusesWhatBreaksALock) {
    const settings::StartupLocks http_lock = test_records::locks("127.0.0.1:8080", {}, {});
    config::Config document;
    // The main address differs from the lock, so the lock can be met only through the additional
    // address set next.
    document.listeners.endpoints = {listener("web", "127.0.0.1:8081", false)};
    document.listeners.endpoints[0].additional_addresses = {addr("127.0.0.1:8080")};
    // Served as an additional address by a listener of any id and name.
    EXPECT_EQ(verdict(http_lock, document), "");

    const std::string fixed =
        "HTTP listener 127.0.0.1:8080 is fixed by systemd/startup and cannot be removed, disabled, or changed";
    // Each variant starts from a fresh copy of the accepted document, so a refusal comes from that
    // one change.
    config::Config disabled = document;
    disabled.listeners.endpoints[0].enabled = false;
    EXPECT_EQ(verdict(http_lock, disabled), fixed);
    config::Config moved = document;
    moved.listeners.endpoints[0].additional_addresses = {addr("127.0.0.1:8082")};
    EXPECT_EQ(verdict(http_lock, moved), fixed);
    config::Config with_tls = document;
    with_tls.listeners.endpoints[0].binding.tls = true;
    EXPECT_EQ(verdict(http_lock, with_tls), fixed);
    EXPECT_EQ(verdict(test_records::locks({}, "127.0.0.1:8080", {}), with_tls), "");
    EXPECT_EQ(verdict(test_records::locks({}, "127.0.0.1:8443", {}), with_tls),
              "HTTPS listener 127.0.0.1:8443 is fixed by systemd/startup and cannot be removed, disabled, or changed");

    const settings::StartupLocks admin_lock = test_records::locks({}, {}, "127.0.0.1:9090");
    const std::string admin_fixed =
        "administration listener 127.0.0.1:9090 is fixed by systemd/startup and cannot be changed";
    // A document without an administration address of its own is accepted as long as the address
    // passed beside it equals the lock.
    EXPECT_EQ(verdict(admin_lock, config::Config{}), "");
    config::Config own_admin;
    // Even an address equal to the locked one is refused: under the lock the document may not set
    // the field at all.
    own_admin.administration.listen = addr("127.0.0.1:9090");
    EXPECT_EQ(verdict(admin_lock, own_admin), admin_fixed);
    // Here the document is silent, but the address passed in differs from the lock by its port.
    EXPECT_EQ(verdict(admin_lock, config::Config{}, "127.0.0.1:9091"), admin_fixed);

    // Under an administration lock start-up clears the document's own address.
    admin_lock.ensure_config(own_admin);
    EXPECT_FALSE(own_admin.administration.listen);
    EXPECT_EQ(verdict(admin_lock, own_admin), "");
    // No lock, no rule.
    EXPECT_EQ(verdict(settings::StartupLocks{}, own_admin, "127.0.0.1:1"), "");
}

}  // namespace
