/*
 * Makes the context that command handlers pass to the library, and shortens ids for display. Both
 * ways through library_ctx end by putting in the shared client factory.
 */
#include "cli/work/library.h"

#include "lib/local/changesets.h"

namespace trov::cli::cmd_work {

CommandResult<ctx::Ctx> library_ctx(const Ctx& c) {
  if (c.library) {
    // Changes a copy, so the command line's own context keeps its connect.
    ctx::Ctx made = *c.library;
    made.connect = client_factory();
    return made;
  }
  ctx::Env vars(c.env.begin(), c.env.end());
  auto made = ctx::make(c.client, std::move(vars), c.dir, c.persona, c.server, c.project);
  if (made) made->connect = client_factory();
  return made;
}

ctx::ClientFactory& client_factory() {
  static ctx::ClientFactory factory;
  return factory;
}

std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }
std::string short_id(const Uuid& id) { return local::short_id(id); }

std::string short_ids(const std::vector<Uuid>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", `" : "`") + short_id(ids[i]) + "`";
  return out;
}

}  // namespace trov::cli::cmd_work
