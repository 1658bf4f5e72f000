/*
 * Holds the parts of the server interface that need no transport: a client that refuses every
 * request as offline, defaults for two calls, the encoding of request paths and the functions that
 * sort errors. The offline client's overrides build their error through one helper, and its
 * inherited changeset listing fails too because it goes through get. Callers tell an unreachable
 * server from other failures by the code that error carries.
 */
#include "lib/client.h"

#include <fmt/format.h>

#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::client {

// is_offline and is_transient compare against this code, so changing the text here means changing
// it there.
UserError offline_error(std::string_view server, std::string_view reason) {
  UserError u;
  u.code = "offline";
  u.message = fmt::format("cannot reach {}: {}", server, reason);
  u.hint = "check the server is running; local work is kept and syncs later";
  return u;
}

OfflineClient::OfflineClient(std::string server, std::string reason)
    : server_(std::move(server)), reason_(std::move(reason)) {}

Error OfflineClient::fail() const { return Error(offline_error(server_, reason_)); }

Result<Response> OfflineClient::get(std::string_view) { return std::unexpected(fail()); }
Result<Response> OfflineClient::send(std::string_view, std::string_view, const json::Value*) {
  return std::unexpected(fail());
}
Result<ChangesetInfo> OfflineClient::get_changeset_info(std::string_view) { return std::unexpected(fail()); }
Result<TreeListing> OfflineClient::get_tree_listing(std::string_view) { return std::unexpected(fail()); }
Result<TreeDiff> OfflineClient::get_tree_diff(std::string_view) { return std::unexpected(fail()); }
Result<Tip> OfflineClient::tip(std::string_view) { return std::unexpected(fail()); }
Result<LogPage> OfflineClient::log(std::string_view) { return std::unexpected(fail()); }
Result<std::vector<BlameLine>> OfflineClient::blame(std::string_view) { return std::unexpected(fail()); }
Result<void> OfflineClient::fetch_objects(std::string_view, const std::vector<Hash>&, const ObjectSink&) {
  return std::unexpected(fail());
}
Result<std::vector<Hash>> OfflineClient::missing_objects(std::string_view, const std::vector<Hash>&) {
  return std::unexpected(fail());
}
Result<void> OfflineClient::upload_objects(std::string_view, const std::vector<WireObject>&) {
  return std::unexpected(fail());
}
Result<ChangesetInfo> OfflineClient::push_version(std::string_view, const Uuid&, const SubmitChangeset&) {
  return std::unexpected(fail());
}

std::string encode_component(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are taken as unsigned so that one above 127 still gives a table index from 0 to 15 after
  // the shift; a signed one could go negative.
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ',' ||
                c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: a space, 0x20, becomes %20. A percent sign becomes %25, so encoding a
      // text twice does not give the same result as once.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string encode_segment(std::string_view text) {
  std::string out;
  // Slashes are replaced after the encoding, since a %2F put in before it would come out as %252F.
  for (char c : encode_component(text)) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

std::string changeset_path(std::string_view project, std::string_view id) {
  return fmt::format("/projects/{}/changesets/{}", encode_component(project), encode_component(id));
}

std::string changeset_path(std::string_view project, const Uuid& id) { return changeset_path(project, id.to_string()); }

}  // namespace trov::client

namespace trov::error {

const client::UserError* user_error(const client::Error& e) { return e.user_error(); }

std::string code(const client::Error& e) {
  const client::UserError* u = e.user_error();
  return u ? u->code : std::string("error");
}

bool is_offline(const client::Error& e) {
  const client::UserError* u = e.user_error();
  return u && u->code == "offline";
}

bool is_transient(const client::Error& e) {
  // A failure wrapped in context has a non-empty chain and goes on to the checks of its user
  // error.
  if (e.kind() == client::Error::Kind::Http && e.chain().empty()) return true;
  const client::UserError* u = e.user_error();
  if (!u) return false;
  if (u->code == "offline") return true;
  if (u->code != "http" || !u->detail) return false;
  const json::Value* status = u->detail->find("status");
  // A missing status, or one that is not an unsigned number, leaves n empty and the error counts
  // as not worth retrying.
  auto n = status ? status->as_u64() : std::nullopt;
  return n && (*n == 502 || *n == 503 || *n == 504);
}

}  // namespace trov::error

namespace trov::client {

Result<ChangesetPage> Client::get_changesets(std::string_view path) {
  auto response = TROV_TRY(get(path));
  ChangesetPage page;
  // Rows are parsed from the received bytes when there are any; an answer made in memory has none,
  // so its body is written out as JSON and parsed the same way.
  page.rows = TROV_TRY(json::from_str<std::vector<ChangesetInfo>>(
      response.bytes.empty() ? json::to_string(response.body) : response.bytes));
  auto header = response.headers.find("x-total-count");
  // A null pointer stands for a missing header; the page is still returned.
  page.total = total_count(header == response.headers.end() ? nullptr : &header->second);
  return page;
}

Result<Response> Client::send_raw(std::string_view, std::string_view, BytesView, std::string_view) {
  return std::unexpected(Error(offline_error(server(), NO_TRANSPORT)));
}

}  // namespace trov::client
