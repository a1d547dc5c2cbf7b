// GET /api/docker and POST /api/docker/refresh: the agents' observations with the generated
// pools, their routes and the agents the published snapshot leaves out.

#include "admin/docker_views.h"
#include "admin/handlers.h"
#include "admin/responses.h"
#include "docker/observation.h"
#include "json/write.h"

namespace admin {

namespace {

// Takes pools and routes from one loaded snapshot, so both describe the same configuration even if
// another is published meanwhile. The skipped agents are read from app separately.
http::Response docker_answer(const runtime::App& app, const std::vector<docker::Observation>& observations) {
    const auto snapshot = app.load();
    DockerRuntimeViews views = docker_runtime_views(*snapshot);
    boost::json::array skipped;
    for (const auto& agent : app.docker_skipped()) {
        skipped.push_back(boost::json::object{{"agent_id", agent.agent_id}, {"error", agent.error}});
    }
    boost::json::object body;
    body["observations"] = docker::observations_view(observations);
    body["pool_routes"] = std::move(views.pool_routes);
    body["pools"] = json::to_value(views.pools);
    body["skipped"] = std::move(skipped);
    return json_answer(json::to_compact(boost::json::value(std::move(body))));
}

}  // namespace

// Contacts no agent through refresh_docker; it shows the observations app already holds.
asio::awaitable<http::Response> docker_status(std::shared_ptr<runtime::App> app, http::Request&) {
    co_return docker_answer(*app, app->docker_observations());
}

// A failed refresh answers with its error, not with older observations. On success the returned
// observations are used directly, and docker_answer loads the snapshot after the refresh, so one
// published by then is seen.
asio::awaitable<http::Response> docker_refresh(std::shared_ptr<runtime::App> app, http::Request&) {
    auto refreshed = co_await app->refresh_docker();
    if (!refreshed) co_return api_error(std::move(refreshed.error())).into_response();
    co_return docker_answer(*app, *refreshed);
}

}  // namespace admin
