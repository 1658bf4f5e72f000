/*
 * Keeps organizations, their members and invitations in the database, and ties project names to
 * them. A process-wide switch decides whether a project name is plain or has the form
 * organization/name; turning it on also installs check_project_name as the check the project code
 * calls. Role changes and removals pass through a guard that keeps the last owner, while joining
 * and accepting an invitation never lower a role. Personal organizations are made on first need,
 * with names built from the user name and a configurable suffix. Invitation tokens are stored only
 * as hashes.
 */
#include "server/ops/tenancy.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "core/hash.h"
#include "core/names.h"
#include "server/db/projects.h"
#include "server/db/rows.h"
#include "server/http/egress.h"

namespace trov::tenancy {

using sql::DbResult;

namespace {

// Atomic, so that threads can read the switch while another sets it.
std::atomic<bool> switch_on{false};

// The column order is a contract with org_row, which reads by index; orgs_of_user repeats the same
// seven columns before its own.
constexpr const char* ORG_COLUMNS =
    "SELECT id, name, personal_user_id, description, auto_join, created_at, join_token FROM orgs";
// The left join keeps an invitation whose inviter has no user row; the inviter's name is then
// empty. invite_row reads these columns by index.
constexpr const char* INVITE_COLUMNS =
    "SELECT i.org_id, i.email, i.role, COALESCE(u.name, ''), i.expires_at\n"
    "FROM org_invites i LEFT JOIN users u ON u.id = i.invited_by";

DbResult<Org> org_row(const sql::Row& r) {
  Org o;
  o.id = TROV_TRY(r.get_i64(0));
  o.name = TROV_TRY(r.get_string(1));
  o.personal_user_id = TROV_TRY(r.get_opt_i64(2));
  o.description = TROV_TRY(r.get_string(3));
  o.auto_join = TROV_TRY(r.get_i64(4)) != 0;
  o.created_at = TROV_TRY(r.get_string(5));
  o.join_token = TROV_TRY(r.get_opt_string(6));
  return o;
}

DbResult<OrgInvite> invite_row(const sql::Row& r) {
  OrgInvite i;
  i.org_id = TROV_TRY(r.get_i64(0));
  i.email = TROV_TRY(r.get_string(1));
  i.role = read_role(TROV_TRY(r.get_string(2)));
  i.invited_by = TROV_TRY(r.get_string(3));
  i.expires_at = TROV_TRY(r.get_string(4));
  return i;
}

ApiResult<std::optional<Org>> org_where(sql::Conn& conn, const char* where, sql::Params key) {
  return db::api(db::optional_row(sql::query_row(conn, std::string(ORG_COLUMNS) + where, std::move(key), org_row)));
}

// Gives two hex digits per byte, so 18 bytes make 36 characters. A failing random source throws,
// so no token is ever made from unfilled bytes.
std::string random_hex(size_t n) {
  std::vector<uint8_t> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) throw std::runtime_error("the system random source failed");
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Only A-Z change; other bytes pass through and are left for is_domain_name to refuse.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Creating and withdrawing an invitation both store or match this form, so " Ann@Host " and
// "ann@host" are one address.
std::string normal_email(std::string_view email) { return to_lower(trim_white_space(email)); }

ApiResult<void> check_plain_name(std::string_view name) {
  if (auto ok = check_name("project", name); !ok) return std::unexpected(db::bad_request(ok.error().display()));
  return {};
}

// The guard in front of a change that may take away an owner.
ApiResult<void> keep_an_owner(sql::Conn& conn, int64_t org_id, int64_t user_id) {
  // Non-members and members who are not owners pass, since the owner count cannot drop with them.
  // An owner passes only while there are at least two: with a count of 1 the change is refused.
  auto current = TROV_TRY(org_role(conn, org_id, user_id));
  if (current == OrgRole::Owner && TROV_TRY(owner_count(conn, org_id)) <= 1)
    return std::unexpected(db::refusal(409, "last_owner", "an organization needs at least one owner",
                                       "make someone else an owner first"));
  return {};
}

}  // namespace

bool organisations_enabled() { return switch_on.load(); }

// Three things move together: the switch here, the egress code's own flag and the project name
// check. Setting only one would leave parts of the server disagreeing on whether names carry an
// organization.
void set_organisations_enabled(bool on) {
  switch_on.store(on);
  egress::organisations_enabled().store(on);
  if (on)
    db::set_project_name_check([](sql::Conn& c, const db::Caller& caller,
                                  std::string_view name) -> ApiResult<std::optional<int64_t>> {
      return TROV_TRY(check_project_name(c, caller, name));
    });
  else
    db::set_project_name_check(nullptr);
}

const std::string& personal_org_suffix() {
  // The environment is read once, on first use, so a later change has no effect in this process.
  // An empty variable counts as unset.
  static const std::string suffix = [] {
    const char* v = std::getenv("TROV_PERSONAL_ORG_SUFFIX");
    return std::string(v && *v ? v : "users.trov.local");
  }();
  return suffix;
}

// Lower case is needed because is_domain_name takes no capitals. With the default suffix, user
// "Ann" gets "ann.users.trov.local".
std::string personal_org_name(std::string_view user) { return ascii_lower(user) + "." + personal_org_suffix(); }

std::string_view role_text(OrgRole r) {
  switch (r) {
    case OrgRole::Owner: return "owner";
    case OrgRole::Admin: return "admin";
    case OrgRole::Member: break;
  }
  return "member";
}

// Text that is neither "owner" nor "admin" reads as Member, so an unknown role never grants more
// than membership.
OrgRole read_role(std::string_view text) {
  if (text == "owner") return OrgRole::Owner;
  if (text == "admin") return OrgRole::Admin;
  return OrgRole::Member;
}

bool is_domain_name(std::string_view name) {
  if (name.size() > 253) return false;
  size_t labels = 0;
  std::string_view last;
  for (std::string_view rest = name;;) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels < 2) return false;
  for (char c : last)
    if (c < '0' || c > '9') return true;
  return false;
}

bool is_personal_domain(std::string_view name) {
  const std::string& suffix = personal_org_suffix();
  // The dot test keeps the match on a label boundary: "ann.users.trov.local" is personal under the
  // default suffix, "xusers.trov.local" is not. The size test comes first so that the index stays
  // in range.
  return name == suffix || (name.size() > suffix.size() && name.ends_with(suffix) &&
                            name[name.size() - suffix.size() - 1] == '.');
}

ApiResult<std::optional<Org>> find_org_by_name(sql::Conn& conn, std::string_view name) {
  return org_where(conn, " WHERE name = ?1", {name});
}

ApiResult<std::optional<Org>> find_org_by_join_token(sql::Conn& conn, std::string_view token) {
  // An empty token matches no organization and never reaches the database.
  if (token.empty()) return std::optional<Org>();
  return org_where(conn, " WHERE join_token = ?1", {token});
}

ApiResult<int64_t> create_org(sql::Conn& conn, std::string_view name, int64_t user_id, bool personal) {
  if (!is_domain_name(name)) return std::unexpected(db::bad_request(fmt::format("{} is not a domain name", name)));
  // Checked ahead of the insert so that a taken name gives a 409 with a clear text.
  if (TROV_TRY(find_org_by_name(conn, name)))
    return std::unexpected(db::refusal(409, "exists", fmt::format("the organization {} already exists", name)));
  std::string now = format_now_rfc3339();
  std::optional<int64_t> personal_id;
  // Stays null for an ordinary organization; personal_org finds its row by this column.
  if (personal) personal_id = user_id;
  int64_t id = TROV_TRY(db::api(sql::query_row(
      conn,
      "INSERT INTO orgs (name, personal_user_id, created_by, verified_at, created_at) VALUES (?1, ?2, ?3, ?4, ?4) "
      "RETURNING id",
      {name, personal_id, user_id, now}, [](const sql::Row& r) { return r.get_i64(0); })));
  // The creator becomes the first owner, which gives keep_an_owner an owner to protect from the
  // start.
  TROV_TRY(upsert_org_member(conn, id, user_id, OrgRole::Owner));
  return id;
}

// Looks up by user id, so the user's name matters only at creation. create_org returns just the
// id, hence the second lookup for the full row. If the derived name is already taken by another
// organization, its 409 is passed on.
ApiResult<Org> personal_org(sql::Conn& conn, int64_t user_id) {
  if (auto found = TROV_TRY(org_where(conn, " WHERE personal_user_id = ?1", {user_id}))) return std::move(*found);
  std::string user = TROV_TRY(
      db::api(sql::query_row(conn, "SELECT name FROM users WHERE id = ?1", {user_id}, sql::decode_text)));
  std::string name = personal_org_name(user);
  TROV_TRY(create_org(conn, name, user_id, true));
  auto made = TROV_TRY(find_org_by_name(conn, name));
  if (!made) return std::unexpected(ApiError(500, "internal", fmt::format("internal error: personal org {} vanished", name)));
  return std::move(*made);
}

ApiResult<std::vector<std::pair<Org, OrgRole>>> orgs_of_user(sql::Conn& conn, int64_t user_id) {
  // The user's personal organization sorts first, the others by name. The role is the eighth
  // column, index 7, right after those org_row reads.
  return db::api(sql::query_all(
      conn,
      "SELECT o.id, o.name, o.personal_user_id, o.description, o.auto_join, o.created_at, o.join_token, m.role\n"
      "FROM orgs o JOIN org_members m ON m.org_id = o.id\n"
      "WHERE m.user_id = ?1\n"
      "ORDER BY CASE WHEN o.personal_user_id = ?1 THEN 0 ELSE 1 END, o.name",
      {user_id}, [](const sql::Row& r) -> DbResult<std::pair<Org, OrgRole>> {
        Org o = TROV_TRY(org_row(r));
        return std::pair{std::move(o), read_role(TROV_TRY(r.get_string(7)))};
      }));
}

// Each enabling call writes a new token, so the link made from the previous one stops matching.
// Disabling stores null and returns none.
ApiResult<std::optional<std::string>> set_join_token(sql::Conn& conn, int64_t org_id, bool enabled) {
  std::optional<std::string> token;
  if (enabled) token = random_hex(18);
  TROV_TRY(db::api(conn.execute("UPDATE orgs SET join_token = ?2 WHERE id = ?1", {org_id, token})));
  return token;
}

// None means the user is not a member, which callers keep apart from the Member role.
ApiResult<std::optional<OrgRole>> org_role(sql::Conn& conn, int64_t org_id, int64_t user_id) {
  auto text = TROV_TRY(db::api(db::optional_row(sql::query_row(
      conn, "SELECT role FROM org_members WHERE org_id = ?1 AND user_id = ?2", {org_id, user_id}, sql::decode_text))));
  if (!text) return std::optional<OrgRole>();
  return read_role(*text);
}

ApiResult<int64_t> owner_count(sql::Conn& conn, int64_t org_id) {
  return db::api(sql::query_row(conn, "SELECT COUNT(*) FROM org_members WHERE org_id = ?1 AND role = 'owner'",
                                {org_id}, [](const sql::Row& r) { return r.get_i64(0); }));
}

// For an existing member only the role changes; the first created_at stays. No owner guard runs
// here, so a change that may lower an owner has to go through set_org_role.
ApiResult<void> upsert_org_member(sql::Conn& conn, int64_t org_id, int64_t user_id, OrgRole role) {
  TROV_TRY(db::api(conn.execute(
      "INSERT INTO org_members (org_id, user_id, role, created_at) VALUES (?1, ?2, ?3, ?4)\n"
      "ON CONFLICT (org_id, user_id) DO UPDATE SET role = excluded.role",
      {org_id, user_id, role_text(role), format_now_rfc3339()})));
  return {};
}

ApiResult<void> set_org_role(sql::Conn& conn, int64_t org_id, int64_t user_id, OrgRole role) {
  // Making someone an owner cannot reduce the number of owners, so only the other roles need the
  // guard. A user who is not yet a member is added.
  if (role != OrgRole::Owner) TROV_TRY(keep_an_owner(conn, org_id, user_id));
  return upsert_org_member(conn, org_id, user_id, role);
}

ApiResult<void> remove_org_member(sql::Conn& conn, int64_t org_id, int64_t user_id) {
  // The guard must run before the delete, while the member's role can still be read. Removing a
  // non-member deletes nothing and succeeds.
  TROV_TRY(keep_an_owner(conn, org_id, user_id));
  TROV_TRY(db::api(conn.execute("DELETE FROM org_members WHERE org_id = ?1 AND user_id = ?2", {org_id, user_id})));
  return {};
}

// False means the user was a member already. The role is then left alone, so an admin joining as a
// member stays an admin.
ApiResult<bool> join_org(sql::Conn& conn, int64_t org_id, int64_t user_id, OrgRole role) {
  if (TROV_TRY(org_role(conn, org_id, user_id))) return false;
  TROV_TRY(upsert_org_member(conn, org_id, user_id, role));
  return true;
}

// Trimming lets a token pasted with spaces around it hash to the same value as the one issued.
std::string hash_token(std::string_view token) {
  return hash::to_hex(hash::sha256(trim_white_space(token)));
}

// The plain token exists only in the return value; the table gets its hash, so a lost token cannot
// be read back and needs a new invitation.
ApiResult<std::string> create_invite(sql::Conn& conn, int64_t org_id, std::string_view email, OrgRole role,
                                     int64_t invited_by) {
  std::string address = normal_email(email);
  std::string token = random_hex(32);
  int64_t now_secs = static_cast<int64_t>(std::time(nullptr));
  std::string now = format_rfc3339(now_secs);
  // Clears expired invitations of all organizations, then any earlier one for this address here,
  // so a new invitation replaces the old one and its token stops working.
  TROV_TRY(db::api(conn.execute("DELETE FROM org_invites WHERE expires_at <= ?1", {now})));
  TROV_TRY(db::api(conn.execute("DELETE FROM org_invites WHERE org_id = ?1 AND email = ?2", {org_id, address})));
  TROV_TRY(db::api(conn.execute(
      "INSERT INTO org_invites (token_hash, org_id, email, role, invited_by, expires_at, created_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {hash_token(token), org_id, address, role_text(role), invited_by, format_rfc3339(now_secs + INVITE_SECS), now})));
  return token;
}

ApiResult<std::optional<OrgInvite>> find_invite(sql::Conn& conn, std::string_view token) {
  // The strict comparison mirrors the purge in create_invite: an invitation expiring at this very
  // moment is already over.
  return db::api(db::optional_row(
      sql::query_row(conn, std::string(INVITE_COLUMNS) + " WHERE i.token_hash = ?1 AND i.expires_at > ?2",
                     {hash_token(token), format_now_rfc3339()}, invite_row)));
}

ApiResult<OrgInvite> accept_invite(sql::Conn& conn, std::string_view token, int64_t user_id) {
  auto invite = TROV_TRY(find_invite(conn, token));
  if (!invite)
    return std::unexpected(
        db::refusal(404, "not_found", "this invitation has expired, was withdrawn or was already used"));
  auto current = TROV_TRY(org_role(conn, invite->org_id, user_id));
  // The invitation only ever raises a role: an owner accepting a member invitation stays an owner.
  // This relies on the roles being declared in rising order, and it is why the owner guard is not
  // needed.
  if (!current || *current < invite->role) TROV_TRY(upsert_org_member(conn, invite->org_id, user_id, invite->role));
  // Deleting the row makes the token good for one use, even when the role did not change.
  TROV_TRY(db::api(conn.execute("DELETE FROM org_invites WHERE token_hash = ?1", {hash_token(token)})));
  return std::move(*invite);
}

// Succeeds as well when there is no invitation for the address.
ApiResult<void> withdraw_invite(sql::Conn& conn, int64_t org_id, std::string_view email) {
  TROV_TRY(db::api(
      conn.execute("DELETE FROM org_invites WHERE org_id = ?1 AND email = ?2", {org_id, normal_email(email)})));
  return {};
}

ApiResult<std::vector<OrgInvite>> pending_invites(sql::Conn& conn, int64_t org_id) {
  return db::api(sql::query_all(
      conn, std::string(INVITE_COLUMNS) + " WHERE i.org_id = ?1 AND i.expires_at > ?2 ORDER BY i.created_at DESC, i.email",
      {org_id, format_now_rfc3339()}, invite_row));
}

// Checks the shape alone, without the database. With organizations on, "lab.example/tool" splits
// into "lab.example" and "tool"; a missing slash, an empty side or a second slash is refused. The
// part after the slash follows the same rule as a plain name.
ApiResult<void> check_project_name_form(std::string_view name) {
  if (!organisations_enabled()) return check_plain_name(name);
  size_t slash = name.find('/');
  std::string_view org = name.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
  if (slash == std::string_view::npos || org.empty() || rest.empty() || rest.find('/') != std::string_view::npos)
    return std::unexpected(db::bad_request(fmt::format("project names here are <organization>/<name>, not {}", name),
                                           fmt::format("for your own projects use <you>.{}/<name>", personal_org_suffix())));
  if (!is_domain_name(org))
    return std::unexpected(db::bad_request(fmt::format("{} is not an organization name", org)));
  return check_plain_name(rest);
}

ApiResult<int64_t> check_project_name(sql::Conn& conn, const db::Caller& caller, std::string_view name) {
  TROV_TRY(check_project_name_form(name));
  std::string org_name(name.substr(0, name.find('/')));
  std::string mine = personal_org_name(caller.user);
  auto org = TROV_TRY(find_org_by_name(conn, org_name));
  // The caller's own personal organization is created here on first use; any other unknown name is
  // refused, so naming an organization does not bring it into being.
  if (!org) {
    if (org_name != mine)
      return std::unexpected(db::refusal(404, "not_found", fmt::format("there is no organization named {}", org_name)));
    org = TROV_TRY(personal_org(conn, caller.user_id));
  }
  // Membership in any role is enough.
  if (!TROV_TRY(org_role(conn, org->id, caller.user_id)))
    return std::unexpected(db::refusal(403, "forbidden", fmt::format("you are not a member of {}", org_name),
                                       fmt::format("create it under your own organization: {}/<name>", mine)));
  return org->id;
}

// Splits on a single slash with text on both sides: "a/b" gives "a" and "b", while "a", "/b", "a/"
// and "a/b/c" give none. The parts are not checked any further.
std::optional<std::pair<std::string, std::string>> split_project_name(std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == name.size() ||
      name.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  return std::pair{std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

// Fills in the caller's personal organization for a name without a slash, so "tool" from Ann
// becomes "ann.users.trov.local/tool" with the default suffix. Other names pass unchanged and
// unchecked.
std::string qualify_project_name(const db::Caller& caller, std::string_view name) {
  if (organisations_enabled() && name.find('/') == std::string_view::npos)
    return fmt::format("{}/{}", personal_org_name(caller.user), name);
  return std::string(name);
}

// Shortens personal names for display: with the default suffix "ann.users.trov.local/tool" becomes
// "@ann/tool", and the organization alone becomes "@ann". Other names come back as they are.
std::string display_project_name(std::string_view name) {
  if (!organisations_enabled()) return std::string(name);
  size_t slash = name.find('/');
  std::string_view org = name.substr(0, slash);
  std::string ending = "." + personal_org_suffix();
  if (!org.ends_with(ending) || org.size() == ending.size()) return std::string(name);
  std::string_view user = org.substr(0, org.size() - ending.size());
  // A dot left in the user part means a deeper name such as "a.b.users.trov.local", which keeps
  // its full form.
  if (user.find('.') != std::string_view::npos) return std::string(name);
  if (slash == std::string_view::npos) return fmt::format("@{}", user);
  return fmt::format("@{}/{}", user, name.substr(slash + 1));
}

}  // namespace trov::tenancy
