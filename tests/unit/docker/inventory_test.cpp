/*
 * Tests the three steps from an agent's reply to a usable inventory: read_inventory parses the
 * JSON strictly, normalize_inventory turns the older port and address pair into a binding, and
 * validate_inventory checks the values. Normalizing reports nothing and leaves a service without
 * bindings for validation to refuse, so it has to run before the checks. The check table starts
 * from valid_inventory(), applies one change per case and compares the full error text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "docker/inventory.h"

namespace docker {
namespace {

// Leaves out the optional members, such as public_ip and addresses; observed_at is text with no
// particular format.
const std::string kMinimal = R"({"agent_version":"1.0","hostname":"h","observed_at":"now","services":[]})";

// The defaults give metadata that passes, so a case states only the part it is about.
HostAddress host(std::string ip, std::string source = "s", std::string interface = "", std::string scope = "") {
    return HostAddress{std::move(ip), std::move(source), std::move(interface), std::move(scope)};
}

// Passes validation as it stands; tests change single members, and need another key before adding
// a second one.
Service web_service() {
    Service service;
    service.key = "web";
    service.technical_name = "web";
    service.container_id = "c1";
    service.container_name = "web-1";
    service.image = "nginx";
    service.private_port = 80;
    service.protocol = "tcp";
    service.bindings = {Binding{"0.0.0.0", 8080}};
    return service;
}

// The first case of the check table runs this unchanged, so a failure in a later case comes from
// its own change.
Inventory valid_inventory() {
    Inventory inventory;
    inventory.agent_version = "1.0";
    inventory.hostname = "docker-1";
    inventory.public_ip = "192.168.1.10";
    inventory.observed_at = "2026-01-01T00:00:00Z";
    inventory.addresses = {HostAddress{"192.168.1.10", "interface", "eth0", "private"}};
    inventory.services = {web_service()};
    return inventory;
}

TEST(InventoryReader, AcceptsOnlyTheDocumentsMembersWithoutNull) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
    };
    // Unknown members are refused at four levels: the document, a service, a binding and an
    // address. null is not the same as absent, so public_ip may be left out but not null. Ports
    // 65,536 and -1 do not fit in 16 bits and already fail in the reader, before any validation.
    const Case cases[] = {
        {"minimal document", kMinimal, true},
        {"optional members absent read as empty", kMinimal, true},
        {"extra top-level member", R"({"agent_version":"1","hostname":"h","observed_at":"n","services":[],"x":1})",
         false},
        {"extra service member",
         R"({"agent_version":"1","hostname":"h","observed_at":"n","services":[{"key":"k","technical_name":"t","container_id":"c","container_name":"n","image":"i","private_port":1,"protocol":"tcp","extra":1}]})",
         false},
        {"extra binding member",
         R"({"agent_version":"1","hostname":"h","observed_at":"n","services":[{"key":"k","technical_name":"t","container_id":"c","container_name":"n","image":"i","private_port":1,"protocol":"tcp","bindings":[{"bind_ip":"","public_port":1,"x":0}]}]})",
         false},
        {"extra address member",
         R"({"agent_version":"1","hostname":"h","observed_at":"n","services":[],"addresses":[{"ip":"10.0.0.1","source":"s","x":""}]})",
         false},
        {"missing observed_at", R"({"agent_version":"1","hostname":"h","services":[]})", false},
        {"missing services", R"({"agent_version":"1","hostname":"h","observed_at":"n"})", false},
        {"null public_ip", R"({"agent_version":"1","hostname":"h","observed_at":"n","services":[],"public_ip":null})",
         false},
        {"member twice", R"({"agent_version":"1","agent_version":"2","hostname":"h","observed_at":"n","services":[]})",
         false},
        {"port 65536",
         R"({"agent_version":"1","hostname":"h","observed_at":"n","services":[{"key":"k","technical_name":"t","container_id":"c","container_name":"n","image":"i","private_port":65536,"protocol":"tcp"}]})",
         false},
        {"port -1",
         R"({"agent_version":"1","hostname":"h","observed_at":"n","services":[{"key":"k","technical_name":"t","container_id":"c","container_name":"n","image":"i","private_port":-1,"protocol":"tcp"}]})",
         false},
        {"text after the document", kMinimal + " x", false},
        {"empty body", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_inventory(c.body);
        EXPECT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().joined());
        if (!read) {
            // The outer message is fixed and the reader's own error hangs below it, hence two
            // links; joined, they form the text that a failed fetch reports.
            EXPECT_EQ(read.error().message(), "invalid Docker agent inventory");
            EXPECT_EQ(read.error().chain().size(), 2u) << "the reader's error is the cause";
        }
    }
}

TEST(InventoryNormalize, FoldsTheOlderPairOnlyWhenThereAreNoBindings) {
    Inventory inventory = valid_inventory();
    // The older form: no bindings, just the pair, which has to become one binding.
    inventory.services[0].bindings.clear();
    inventory.services[0].public_port = 8080;
    inventory.services[0].bind_ip = "0.0.0.0";
    Service listed = web_service();
    listed.key = "listed";
    // This pair must be ignored, because the service already has a binding; its bind_ip would fail
    // as an address if it were folded in.
    listed.public_port = 0;
    listed.bind_ip = "not an address";
    inventory.services.push_back(listed);
    // Neither bindings nor a pair, so there is nothing to make a binding from.
    Service none = web_service();
    none.key = "none";
    none.bindings.clear();
    inventory.services.push_back(none);

    normalize_inventory(inventory);
    EXPECT_EQ(inventory.services[0].bindings, (std::vector<Binding>{{"0.0.0.0", 8080}}));
    // The pair is emptied once moved, so the port is held in one place.
    EXPECT_EQ(inventory.services[0].public_port, 0);
    EXPECT_TRUE(inventory.services[1].bind_ip.empty());
    // The message is about the binding count and not a bad address, so the second service's pair
    // is really gone.
    const auto status = validate_inventory(inventory);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Docker service returned invalid binding count") << "the third service";
}

TEST(InventoryChecks, EachCheckWithItsMessage) {
    using Mutate = std::function<void(Inventory&)>;
    struct Case {
        const char* name;
        Mutate mutate;
        std::string expected;  // "" passes; else the joined error
    };
    // The lambdas hold their argument by value, since they run long after the call that made them.
    // Bindings are compared as text: :: and 0::0 on one port are two, while the same text with the
    // same port twice is a duplicate.
    auto bindings = [](std::vector<Binding> list) { return [list](Inventory& i) { i.services[0].bindings = list; }; };
    // Link-local addresses pass as the public IP here; it is generation that refuses them as a
    // target.
    auto primary = [](std::string ip) { return [ip](Inventory& i) { i.public_ip = ip; }; };
    // Replaces the whole list, so the entry is the only one. Host addresses are compared as parsed
    // values, unlike bindings: two spellings of one IPv6 address clash, but an IPv4 address and
    // its mapped IPv6 form do not.
    auto address = [](std::string ip) { return [ip](Inventory& i) { i.addresses = {host(ip, "interface")}; }; };
    // Captured by reference in the table, so it has to outlive the loop that runs the cases.
    const std::string hex(64, 'a');
    // Lengths are counted in bytes, and several limits are tried at the last accepted and the
    // first refused value: 64 and 65 for the version, 255 and 256 for the hostname. The version is
    // checked for length alone, as 64 tabs pass, whereas the hostname, the public IP source and
    // the timestamp refuse control characters; U+0085 is one that takes two bytes.
    const Case cases[] = {
        {"valid", [](Inventory&) {}, ""},
        {"version of 64 bytes", [](Inventory& i) { i.agent_version = std::string(64, '\t'); }, ""},
        {"version of 65 bytes", [](Inventory& i) { i.agent_version = std::string(65, 'v'); },
         "Docker agent version is too long"},
        {"hostname of 255 bytes", [](Inventory& i) { i.hostname = std::string(255, 'h'); }, ""},
        {"hostname of 256 bytes", [](Inventory& i) { i.hostname = std::string(256, 'h'); },
         "invalid Docker agent hostname"},
        {"hostname with U+0085", [](Inventory& i) { i.hostname = "a\xc2\x85"; }, "invalid Docker agent hostname"},
        {"public IP source with a tab", [](Inventory& i) { i.public_ip_source = "a\tb"; },
         "invalid Docker public IP source"},
        {"fingerprint upper case with colons",
         [&](Inventory& i) {
             // 32 pairs joined by 31 colons: 64 hex digits in 95 characters, accepted in upper
             // case and with the colons.
             std::string pairs;
             for (int k = 0; k < 32; ++k) pairs += (k ? ":AB" : "AB");
             i.certificate_sha256 = pairs;
         },
         ""},
        {"fingerprint of 63 digits", [&](Inventory& i) { i.certificate_sha256 = hex.substr(1); },
         "invalid Docker agent certificate fingerprint: Docker agent TLS fingerprint must be a SHA-256 hex value"},
        {"observed_at with a tab", [](Inventory& i) { i.observed_at = "a\tb"; },
         "invalid Docker observation timestamp"},
        {"observed_at that is no time", [](Inventory& i) { i.observed_at = "whenever"; }, ""},
        {"empty public IP", primary(""), ""},
        {"link-local public IP passes", primary("169.254.1.1"), ""},
        {"fe80::1 passes", primary("fe80::1"), ""},
        {"public IP not an address", primary("host"),
         "Docker agent returned invalid primary IP: invalid IP address syntax"},
        {"public IP 0.0.0.0", primary("0.0.0.0"), "Docker agent returned unusable primary IP"},
        {"public IP 127.0.0.2", primary("127.0.0.2"), "Docker agent returned unusable primary IP"},
        {"public IP ::1", primary("::1"), "Docker agent returned unusable primary IP"},
        {"public IP 239.1.1.1", primary("239.1.1.1"), "Docker agent returned unusable primary IP"},
        {"public IP ff02::1", primary("ff02::1"), "Docker agent returned unusable primary IP"},
        {"65 host addresses",
         [](Inventory& i) {
             i.addresses.clear();
             // Distinct addresses ending in 1 to 65, so that the count fails and not the duplicate
             // check.
             for (int k = 0; k < 65; ++k) i.addresses.push_back(host("10.0.0." + std::to_string(k + 1)));
         },
         "Docker agent returned too many host addresses"},
        {"empty host address", address(""), "Docker agent returned invalid host address: invalid IP address syntax"},
        {"loopback host address", address("127.0.0.1"), "Docker agent returned unusable host address"},
        {"fd00::1 and fd00:0::1 are one address",
         [](Inventory& i) { i.addresses = {host("fd00::1"), host("fd00:0::1")}; },
         "Docker agent returned duplicate host address"},
        {"10.0.0.1 and its mapped form are two",
         [](Inventory& i) { i.addresses = {host("10.0.0.1"), host("::ffff:10.0.0.1")}; }, ""},
        {"source of 96 bytes", [](Inventory& i) { i.addresses = {host("10.0.0.1", std::string(96, 's'))}; }, ""},
        {"source of 97 bytes", [](Inventory& i) { i.addresses = {host("10.0.0.1", std::string(97, 's'))}; },
         "Docker host address metadata is too long"},
        {"interface of 65 bytes", [](Inventory& i) { i.addresses = {host("10.0.0.1", "s", std::string(65, 'i'))}; },
         "Docker host address metadata is too long"},
        {"scope of 33 bytes", [](Inventory& i) { i.addresses = {host("10.0.0.1", "s", "", std::string(33, 'p'))}; },
         "Docker host address metadata is too long"},
        {"scope with a tab", [](Inventory& i) { i.addresses = {host("10.0.0.1", "s", "", "a\tb")}; },
         "invalid Docker host address metadata"},
        {"513 services",
         [](Inventory& i) {
             i.services.clear();
             for (int k = 0; k < 513; ++k) {
                 i.services.push_back(web_service());
                 // Keys s0 to s512 differ, or the duplicate check could fail in place of the
                 // count.
                 i.services.back().key = "s" + std::to_string(k);
             }
         },
         "Docker agent returned too many services"},
        {"no services", [](Inventory& i) { i.services.clear(); }, ""},
        {"key of 256 bytes", [](Inventory& i) { i.services[0].key = std::string(256, 'k'); }, ""},
        {"key of 257 bytes", [](Inventory& i) { i.services[0].key = std::string(257, 'k'); },
         "invalid/duplicate Docker service key"},
        {"the same key twice", [](Inventory& i) { i.services.push_back(i.services[0]); },
         "invalid/duplicate Docker service key"},
        {"keys differing in case",
         [](Inventory& i) {
             // push_back may take an element of the same vector, even when it has to grow. Case
             // counts in keys: "web" and "WEB" are two services.
             i.services.push_back(i.services[0]);
             i.services[1].key = "WEB";
         },
         ""},
        {"technical name with a dot", [](Inventory& i) { i.services[0].technical_name = "a.b"; },
         "invalid Docker technical name"},
        {"technical name of 64 bytes", [](Inventory& i) { i.services[0].technical_name = std::string(64, 'a'); },
         "invalid Docker technical name"},
        {"empty technical name", [](Inventory& i) { i.services[0].technical_name = ""; },
         "invalid Docker technical name"},
        {"technical name beginning with a hyphen", [](Inventory& i) { i.services[0].technical_name = "-web"; },
         "invalid Docker technical name: invalid hostname: use an ASCII hostname without a port or wildcard"},
        {"technical name in mixed case", [](Inventory& i) { i.services[0].technical_name = "My-App2"; }, ""},
        {"protocol TCP", [](Inventory& i) { i.services[0].protocol = "TCP"; }, "invalid Docker published port"},
        {"protocol udp", [](Inventory& i) { i.services[0].protocol = "udp"; }, "invalid Docker published port"},
        {"private port 0", [](Inventory& i) { i.services[0].private_port = 0; }, "invalid Docker published port"},
        {"container id of 129 bytes", [](Inventory& i) { i.services[0].container_id = std::string(129, 'c'); },
         "Docker service metadata is too long"},
        {"container name of 256 bytes", [](Inventory& i) { i.services[0].container_name = std::string(256, 'c'); },
         "Docker service metadata is too long"},
        {"image of 513 bytes", [](Inventory& i) { i.services[0].image = std::string(513, 'c'); },
         "Docker service metadata is too long"},
        {"33 bindings",
         [](Inventory& i) {
             i.services[0].bindings.clear();
             // Ports 1 to 33 keep the bindings distinct; the empty address is allowed.
             for (int k = 0; k < 33; ++k) i.services[0].bindings.push_back({"", static_cast<std::uint16_t>(k + 1)});
         },
         "Docker service returned invalid binding count"},
        {"binding twice", bindings({{"0.0.0.0", 80}, {"0.0.0.0", 80}}), "Docker service returned duplicate binding"},
        {"IPv4 and IPv6 wildcard on one port", bindings({{"0.0.0.0", 80}, {"::", 80}}), ""},
        {":: and 0::0 are different texts", bindings({{"::", 80}, {"0::0", 80}}), ""},
        {"loopback binding", bindings({{"127.0.0.1", 80}}), "Docker agent returned unusable bind IP"},
        {"empty binding address", bindings({{"", 80}}), ""},
        {"binding address localhost", bindings({{"localhost", 80}}),
         "Docker agent returned invalid bind IP: invalid IP address syntax"},
        {"port 0 before the address", bindings({{"localhost", 0}}), "Docker service returned invalid public port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so changes do not add up.
        Inventory inventory = valid_inventory();
        c.mutate(inventory);
        const auto status = validate_inventory(inventory);
        if (c.expected.empty()) {
            // The message is evaluated only when the check fails, so error() is not called on a
            // success.
            EXPECT_TRUE(status) << status.error().joined();
        } else {
            ASSERT_FALSE(status);
            // The joined text must match in full, so an unexpected cause fails as well. It also
            // fixes an order: a binding with a bad address and port 0 reports the port.
            EXPECT_EQ(status.error().joined(), c.expected);
        }
    }
}

}  // namespace
}  // namespace docker
