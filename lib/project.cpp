#include "lib/project.h"

#include <fmt/format.h>

#include "core/expected.h"
#include "core/json_record.h"
#include "lib/client.h"

namespace trov::project {

namespace {

client::Result<api::ProjectInfo> read_info(const json::Value& v) {
  auto info = json::from_str<api::ProjectInfo>(json::to_string(v));
  if (!info) return std::unexpected(client::Error::http("error decoding response body: " + info.error().display()));
  return std::move(*info);
}

client::Result<std::unique_ptr<client::Client>> command_client(const ctx::Ctx& ctx, std::string* server) {
  *server = TROV_TRY(ctx::server_url(ctx, nullptr));
  return ctx::client_for(ctx, *server);
}

}  // namespace

client::Result<std::vector<api::ProjectInfo>> list_projects(const ctx::Ctx& ctx) {
  std::string server;
  auto client = TROV_TRY(command_client(ctx, &server));
  auto response = TROV_TRY(client->get("/projects"));
  const json::Array* items = response.body.as_array();
  if (!items) return std::unexpected(client::Error::http("error decoding response body: expected an array"));
  std::vector<api::ProjectInfo> out;
  for (const json::Value& item : *items) out.push_back(TROV_TRY(read_info(item)));
  return out;
}

client::Result<api::ProjectInfo> create(const ctx::Ctx& ctx, const std::string& name,
                                        const std::string& description) {
  std::string server;
  auto client = TROV_TRY(command_client(ctx, &server));
  json::Value body = json::Value::object();
  body.set("name", name);
  body.set("description", description);
  auto response = TROV_TRY(client->send("POST", "/projects", &body));
  return read_info(response.body);
}

client::Result<Shown> show(const ctx::Ctx& ctx, const std::optional<std::string>& name) {
  Shown out;
  std::string project;
  if (name) {
    out.server = TROV_TRY(ctx::server_url(ctx, nullptr));
    project = *name;
  } else {
    auto sp = TROV_TRY(ctx::server_and_project(ctx));
    out.server = sp.server;
    project = sp.project;
  }
  auto client = TROV_TRY(ctx::client_for(ctx, out.server));
  auto info = TROV_TRY(client->get(fmt::format("/projects/{}", project)));
  out.project = TROV_TRY(read_info(info.body));
  auto members = client->get(fmt::format("/projects/{}/members", project));
  if (members) out.members = std::move(members->body);
  else if (error::code(members.error()) != "not_implemented") return std::unexpected(std::move(members).error());
  return out;
}

}  // namespace trov::project
