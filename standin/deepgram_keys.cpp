#include "standin/deepgram_keys.h"

#include <nlohmann/json.hpp>

#include <ctime>

#include "standin/identity.h"

namespace norvale::standin {
namespace {

using json = nlohmann::json;

Response dg_error(int status, const std::string& code, const std::string& message) {
    return Response::json(
        status,
        json{{"err_code", code}, {"err_msg", message}, {"request_id", random_id(8)}}.dump());
}

std::string iso_utc(std::chrono::system_clock::time_point t) {
    const auto tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

}  // namespace

DeepgramKeysStandin::DeepgramKeysStandin(Server& server, std::string admin_key,
                                         std::string project_id)
    : server_(server), admin_key_(std::move(admin_key)), project_id_(std::move(project_id)) {
    routes_.route(server_, "GET", "/v1/projects", [this](const Request& r) {
        if (r.header("Authorization").value_or("") != "Token " + admin_key_)
            return dg_error(401, "INVALID_AUTH", "Invalid credentials.");
        return Response::json(
            200, json{{"projects", {{{"project_id", project_id_}, {"name", "Norvale"}}}}}.dump());
    });
    routes_.route(server_, "POST", "/v1/projects/" + project_id_ + "/keys",
                  [this](const Request& r) { return create(r); });
}

std::string DeepgramKeysStandin::url() const {
    return server_.http_url();
}

Response DeepgramKeysStandin::create(const Request& r) {
    std::lock_guard lock(mutex_);
    if (scripted_count_ > 0) {
        --scripted_count_;
        return *scripted_;
    }
    if (r.header("Authorization").value_or("") != "Token " + admin_key_)
        return dg_error(401, "INVALID_AUTH", "Invalid credentials.");
    const auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("comment") || !body["comment"].is_string() ||
        !body.contains("scopes") || !body["scopes"].is_array() || body["scopes"].empty())
        return dg_error(400, "INVALID_QUERY_PARAMETER", "comment and scopes are required");
    long long ttl = 0;
    if (body.contains("time_to_live_in_seconds")) {
        if (!body["time_to_live_in_seconds"].is_number_integer() ||
            body["time_to_live_in_seconds"].get<long long>() < 1)
            return dg_error(400, "INVALID_QUERY_PARAMETER", "time_to_live_in_seconds");
        ttl = body["time_to_live_in_seconds"].get<long long>();
    }
    const auto key = random_id(20);
    const auto expires = ttl ? std::chrono::system_clock::now() + std::chrono::seconds(ttl)
                             : std::chrono::system_clock::time_point::max();
    keys_[key] = expires;
    json answer{{"api_key_id", random_id(8)},
                {"key", key},
                {"comment", body["comment"]},
                {"scopes", body["scopes"]},
                {"tags", json::array()}};
    if (ttl) answer["expiration_date"] = iso_utc(expires);
    return Response::json(200, answer.dump());
}

bool DeepgramKeysStandin::key_valid(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = keys_.find(key);
    return it != keys_.end() && std::chrono::system_clock::now() < it->second;
}

std::size_t DeepgramKeysStandin::keys_created() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

void DeepgramKeysStandin::script(Response response, int count) {
    std::lock_guard lock(mutex_);
    scripted_ = std::move(response);
    scripted_count_ = count;
}

std::vector<Request> DeepgramKeysStandin::requests() const {
    std::vector<Request> out;
    for (auto& r : server_.requests())
        if (r.path.starts_with("/v1/projects")) out.push_back(std::move(r));
    return out;
}

}  // namespace norvale::standin
