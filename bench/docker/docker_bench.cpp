// What Docker discovery adds to a configuration compile: 64 generated vhosts (the most a
// document allows) generated and compiled, against the same 64 vhosts written by hand into the
// document (goal: at most 1.2 times); and generation alone for 1,000 assignments, per vhost.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/compile.h"
#include "config/validation_services.h"
#include "docker/generate.h"

namespace {

// Builds fixed Docker documents with matching observations, then times loops over clones of them.
// discovery() makes the inputs, docker::effective_config merges a document with its observations,
// and compile_document compiles the result under one shared policy. The hand-written baseline
// comes from running that same merge once and clearing the Docker section, so both compile
// benchmarks work on the same vhosts. The inputs sit in function-local statics that the timed
// loops only read and clone.
const config::ValidationPolicy& policy() {
    static const config::ValidationPolicy value{
        .certificate_dir = std::filesystem::path("/certs"),
        .proxy_listen = *net::parse_socket_address("127.0.0.1:8080"),
        .admin_listen = *net::parse_socket_address("127.0.0.1:9090"),
        .tls_listen = std::nullopt,
    };
    return value;
}

// Consumes its argument, so a caller that needs the document again passes a clone. The services
// object is static, which keeps its construction out of every call but the first.
base::Result<std::shared_ptr<const config::Snapshot>> compile_document(config::Config document) {
    static const config::ValidationOnlyServices services;
    return config::compile_with_active(std::move(document), 1, policy(), {.http = policy().proxy_listen, .https = {}},
                                       nullptr, {}, services.services());
}

// `agents` agents of `per_agent` assignments each, with one observed service per assignment.
struct Discovery {
    config::Config document;
    docker::Observations observations;
};

// Service keys and hostnames repeat from agent to agent; the agent's id, endpoint, public address
// and base domain tell them apart. With 4 and 16 it yields 64 assignments, with 8 and 125 it
// yields 1,000.
Discovery discovery(std::size_t agents, std::size_t per_agent) {
    Discovery out;
    settings::NamedListener listener;
    listener.id = "public";
    listener.name = "public";
    listener.binding.address = *net::parse_socket_address("127.0.0.1:8080");
    out.document.listeners.endpoints = {listener};
    for (std::size_t a = 0; a < agents; ++a) {
        docker::Agent agent;
        agent.id = "agent-" + std::to_string(a);
        agent.name = agent.id;
        agent.endpoint = "http://10.0.0." + std::to_string(a + 1) + ":7000";
        agent.token = std::string(32, 't');
        agent.base_domain = "host" + std::to_string(a) + ".docker.example.com";
        // Must equal the id of the one listener put into the document above.
        agent.listener_ids = {"public"};
        docker::Inventory inventory;
        inventory.agent_version = "1";
        inventory.public_ip = "10.1.0." + std::to_string(a + 1);
        for (std::size_t i = 0; i < per_agent; ++i) {
            docker::Assignment assignment;
            assignment.service_key = "svc-" + std::to_string(i);
            assignment.hostname = "app" + std::to_string(i);
            assignment.aliases = {"www" + std::to_string(i)};
            agent.assignments.push_back(assignment);
            docker::Service service;
            // Reusing the assignment's key is what pairs this observed service with it.
            service.key = assignment.service_key;
            service.technical_name = "app" + std::to_string(i);
            service.private_port = 80;
            service.protocol = "tcp";
            // The cast is lossless up to i = 45535; the largest i used here is 124, giving port
            // 20124.
            service.bindings = {docker::Binding{"0.0.0.0", static_cast<std::uint16_t>(20000 + i)}};
            inventory.services.push_back(service);
        }
        // The observation reads agent.id, so it has to be stored before the agent is moved into
        // the document below.
        out.observations.insert_or_assign(agent.id, docker::Observation::success(agent.id, 1, std::move(inventory)));
        out.document.docker_agents.agents.push_back(std::move(agent));
    }
    return out;
}

const Discovery& sixty_four() {
    static const Discovery value = discovery(4, 16);
    return value;
}

// The same 64 vhosts written into the document, without the Docker section.
const config::Config& hand_written() {
    static const config::Config value = [] {
        auto merged = docker::effective_config(sixty_four().document.clone(), sixty_four().observations);
        if (!merged) {
            std::fprintf(stderr, "generate: %s\n", merged.error().joined().c_str());
            std::exit(1);
        }
        merged->docker_agents = {};
        // Trial compile on a clone, because compiling consumes the document. Exiting on failure
        // keeps the baseline from timing an error path.
        if (auto compiled = compile_document(merged->clone()); !compiled) {
            std::fprintf(stderr, "compile: %s\n", compiled.error().joined().c_str());
            std::exit(1);
        }
        return std::move(*merged);
    }();
    return value;
}

void BM_CompileHandWritten64(benchmark::State& state) {
    // Fetched before the loop, so the one-time merge and trial compile are not timed.
    const config::Config& document = hand_written();
    for (auto _ : state) benchmark::DoNotOptimize(compile_document(document.clone()));
}

void BM_GenerateAndCompile64(benchmark::State& state) {
    const Discovery& d = sixty_four();
    for (auto _ : state) {
        // The clone is timed here as it is in the baseline loop.
        auto merged = docker::effective_config(d.document.clone(), d.observations);
        benchmark::DoNotOptimize(compile_document(std::move(*merged)));
    }
}

void BM_Generate1000(benchmark::State& state) {
    static const Discovery d = discovery(8, 125);
    for (auto _ : state) benchmark::DoNotOptimize(docker::effective_config(d.document.clone(), d.observations));
    // The factor must match 8 x 125 above, so that the reported rate counts assignments, not whole
    // merges.
    state.SetItemsProcessed(state.iterations() * 1000);
}

}  // namespace

BENCHMARK(BM_CompileHandWritten64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateAndCompile64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Generate1000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
