/*
 * Reads, sets, moves and deletes a project's named refs and tags, and stores the attestations that
 * say which checks passed on a mainline revision. Changes are written as a log record followed by
 * an event. The two halves meet in add_revision_attestation: a new attestation can complete the
 * checks a ref rule asks for, so advance_refs then runs and moves such refs forward. Signatures
 * are checked again when tags and attestations are shown, against the keys registered at that
 * moment. No function here begins a transaction, so a caller that needs related writes to stand or
 * fall together must hold one.
 */
#include "server/land/refs.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log_record.h"
#include "core/names.h"
#include "core/signed_text.h"
#include "core/sshsig.h"
#include "server/db/events.h"
#include "server/db/rows.h"
#include "server/db/stored_rules.h"
#include "server/db/topics.h"
#include "server/land/apply.h"
#include "server/land/history.h"
#include "server/land/reset.h"
#include "server/land/signing.h"

namespace trov::refs {

namespace {

// read_ref_row reads these nine columns by position, so the two must change together.
// refs_at_revision appends the setter's id after them as column 9.
constexpr std::string_view REF_COLUMNS =
    "SELECT r.name, r.kind, r.seq, r.tree, u.name, r.created_at, r.signature, r.key_fingerprint, r.legacy_tree";
constexpr std::string_view REF_FROM = " FROM refs r JOIN users u ON u.id = r.user_id WHERE r.project_id = ?1";

// read_attestation takes these columns by position. Both joins are inner ones, so an attestation
// without a matching user and persona row is not returned.
constexpr std::string_view ATTESTATION_COLUMNS =
    "SELECT a.id, a.kind, a.passed, a.note, u.name, p.name, a.created_at, a.key_fingerprint, a.signature, "
    "a.details_bytes, a.details_sha256, a.user_id FROM revision_attestations a JOIN users u ON u.id = a.user_id "
    "JOIN personas p ON p.id = a.persona_id WHERE a.project_id = ?1 AND a.seq = ?2 ORDER BY a.id";

ApiError forbidden(std::string message) { return db::refusal(403, "forbidden", std::move(message)); }

// A blob that is not a valid hash becomes a conversion error naming its column, so the read fails
// instead of returning a wrong tree.
sql::DbResult<Hash> hash_column(const sql::Row& r, size_t column) {
  Bytes b = TROV_TRY(r.get_blob(column));
  auto h = hash::from_slice(b);
  if (!h) return std::unexpected(sql::DbError::conversion(column, h.error().display()));
  return *h;
}

bool is_admin(const db::ProjectAccess& access) { return access.role >= Role::Admin; }

bool is_protected(const api::ProjectRules& rules, std::string_view name) {
  for (const auto& p : rules.protected_refs)
    if (p == name) return true;
  return false;
}

// The pointer leads into `rules`, so the caller must keep that object alive while using it. Null
// means no rule has this name.
const api::RefRule* rule_named(const api::ProjectRules& rules, std::string_view name) {
  for (const auto& r : rules.ref_rules)
    if (r.name == name) return &r;
  return nullptr;
}

api::ProjectRules rules_of(const db::ProjectAccess& access) {
  return db::read_stored_project_rules(access.name, access.rules_json);
}

SignatureCheck failed(std::string reason) { return {SignatureCheck::Kind::Failed, std::move(reason)}; }
SignatureCheck verified() { return {SignatureCheck::Kind::Verified, ""}; }

// The tag rule of showing a signature again: the texts, the recorded key,
// then the setter's key as registered now.
ApiResult<SignatureCheck> check_tag(sql::Conn& conn, std::string_view project, const api::RefInfo& ref,
                                    int64_t setter) {
  if (!ref.signature) return SignatureCheck{};
  // signed_tree is filled from the legacy_tree column; where present, it is the hash put into the
  // signed text in place of the current tree.
  const Hash& tree = ref.signed_tree ? *ref.signed_tree : ref.tree;
  // Both text forms are tried because a signature fits just the form it was made over; v1 also
  // includes the project's name.
  std::string texts[] = {format_tag_text_v2(ref.name, ref.seq, tree),
                         format_tag_text_v1(project, ref.name, ref.seq, tree)};
  auto fp = object::verify_any_payload(TAG_NAMESPACE, texts, *ref.signature);
  if (!fp) return failed("the signature does not match this tag");
  if (!ref.signed_by || *ref.signed_by != *fp) return failed("signed by a different key than the one recorded");
  // The key is looked up under the user who set the tag, as registered now, so removing or
  // revoking a key turns the tags it signed earlier to failed.
  auto key = TROV_TRY(ops::find_signing_key(conn, setter, *fp));
  if (!key) return failed("the key is no longer registered to whoever set the tag");
  if (key->revoked) return failed("the key has been revoked");
  return verified();
}

// user_id is kept beside the wire record because check_attestation needs it to find the attester's
// key.
struct AttestationRow {
  api::RevisionAttestation a;
  int64_t user_id = 0;
};

sql::DbResult<AttestationRow> read_attestation(const sql::Row& r, uint64_t seq) {
  AttestationRow row;
  api::RevisionAttestation& a = row.a;
  a.id = TROV_TRY(r.get_i64(0));
  a.seq = seq;
  a.kind = TROV_TRY(r.get_string(1));
  a.passed = TROV_TRY(r.get_bool(2));
  a.note = TROV_TRY(r.get_string(3));
  // The title is the stored note. check_attestation puts it into the signed text, so altering it
  // here would make v3 signatures fail.
  a.title = a.note;
  a.user = TROV_TRY(r.get_string(4));
  a.persona = TROV_TRY(r.get_string(5));
  a.created_at = TROV_TRY(r.get_string(6));
  a.signed_by = TROV_TRY(r.get_opt_string(7));
  a.signature = TROV_TRY(r.get_opt_string(8));
  // A null or negative size is shown as 0, which also keeps the conversion to unsigned from
  // wrapping.
  a.details_bytes = uint64_t(std::max<int64_t>(0, TROV_TRY(r.get_opt_i64(9)).value_or(0)));
  a.details_sha256 = ops::hash_from_text(TROV_TRY(r.get_opt_string(10)));
  row.user_id = TROV_TRY(r.get_i64(11));
  return row;
}

ApiResult<std::vector<AttestationRow>> attestation_rows(sql::Conn& conn, int64_t project_id, uint64_t seq) {
  return db::api(db::query_all<AttestationRow>(conn, ATTESTATION_COLUMNS, {project_id, static_cast<int64_t>(seq)},
                                               [&](const sql::Row& r) { return read_attestation(r, seq); }));
}

// The attestation rule of showing a signature again.
ApiResult<SignatureCheck> check_attestation(sql::Conn& conn, std::string_view project, const Hash& tree,
                                            const AttestationRow& row) {
  const api::RevisionAttestation& a = row.a;
  if (!a.signature) return SignatureCheck{};
  // Without a stored digest, the digest of empty details is used, matching what
  // add_revision_attestation computes when the details are empty.
  Hash digest = a.details_sha256 ? *a.details_sha256 : hash::sha256(std::string_view());
  auto texts = revision_payloads(project, a.seq, tree, a.kind, a.passed, a.title, digest);
  auto fp = object::verify_any_payload(ATTESTATION_NAMESPACE, texts, *a.signature);
  if (!fp) return failed("the signature does not match this revision's tree, verdict, title and details");
  if (!a.signed_by || *a.signed_by != *fp) return failed("signed by a different key than the one recorded");
  auto key = TROV_TRY(ops::find_signing_key(conn, row.user_id, *fp));
  if (!key) return failed("the key is no longer registered to the attester");
  if (key->revoked) return failed("the key has been revoked");
  // A key bound to a persona vouches just for attestations by that persona; an unbound key serves
  // for whichever persona the user attested as.
  if (key->persona && *key->persona != a.persona) return failed("the key is bound to another persona");
  return verified();
}

}  // namespace

// `k` is the position of the first column, which lets a query select a ref after other columns.
sql::DbResult<api::RefInfo> read_ref_row(const sql::Row& r, size_t k) {
  api::RefInfo ref;
  ref.name = TROV_TRY(r.get_string(k));
  ref.kind = TROV_TRY(r.get_string(k + 1));
  ref.seq = static_cast<uint64_t>(TROV_TRY(r.get_i64(k + 2)));
  ref.tree = TROV_TRY(hash_column(r, k + 3));
  ref.user = TROV_TRY(r.get_string(k + 4));
  ref.created_at = TROV_TRY(r.get_string(k + 5));
  ref.signature = TROV_TRY(r.get_opt_string(k + 6));
  ref.signed_by = TROV_TRY(r.get_opt_string(k + 7));
  // Unlike the tree above, a legacy value that is not a hash is passed over and leaves signed_tree
  // unset.
  if (auto legacy = TROV_TRY(r.get_opt_blob(k + 8))) {
    if (auto h = hash::from_slice(*legacy)) ref.signed_tree = *h;
  }
  return ref;
}

ApiResult<std::optional<api::RefInfo>> find_ref(sql::Conn& conn, int64_t project_id, std::string_view name) {
  return db::api(db::optional_row(sql::query_row(conn, fmt::format("{}{} AND r.name = ?2", REF_COLUMNS, REF_FROM),
                                                 {project_id, std::string(name)},
                                                 [](const sql::Row& r) { return read_ref_row(r); })));
}

// Records the move without judging it: protection, tag and rule checks belong to callers such as
// set_ref and advance_refs. The old position is read before the log record is applied, because the
// record and the event both need it. The returned info is put together from the inputs, not read
// back.
ApiResult<api::RefInfo> write_ref(sql::Conn& conn, const db::Caller& caller, int64_t project_id,
                                  const RefUpdate& update) {
  auto previous = TROV_TRY(find_ref(conn, project_id, update.name));
  codec::RefSet r;
  r.name = update.name;
  r.kind = update.tag ? "tag" : "ref";
  // For a new ref `from` stays unset, and the event shows it as null.
  if (previous) r.from = previous->seq;
  r.seq = update.seq;
  r.signature = update.signature;
  r.key_fingerprint = update.key_fingerprint;
  r.user_id = caller.user_id;
  r.persona_id = caller.persona_id;
  r.created_at = format_now_rfc3339();
  TROV_TRY(db::api(sql::apply_log_record(conn, project_id, r)));
  json::Value detail = json::Value::object();
  detail.set("name", update.name);
  detail.set("kind", r.kind);
  detail.set("seq", static_cast<int64_t>(update.seq));
  detail.set("from", previous ? json::Value(static_cast<int64_t>(previous->seq)) : json::Value());
  detail.set("tree", hash::to_hex(update.tree));
  if (update.automatic) detail.set("auto", true);
  if (update.reset) detail.set("reset", true);
  TROV_TRY(db::api(db::insert_event(conn, caller, project_id, "ref.set", std::move(detail))));
  api::RefInfo info;
  info.name = update.name;
  info.kind = r.kind;
  info.seq = update.seq;
  info.tree = update.tree;
  info.user = caller.user;
  info.created_at = r.created_at;
  info.signature = update.signature;
  info.signed_by = update.key_fingerprint;
  return info;
}

db::ApiResult<void> write_ref(sql::Conn& conn, const db::Caller& caller, int64_t project_id, const std::string& name,
                              int64_t seq, const Hash& tree, bool tag, bool automatic, bool reset) {
  RefUpdate u;
  u.name = name;
  u.seq = static_cast<uint64_t>(seq);
  u.tree = tree;
  u.tag = tag;
  u.automatic = automatic;
  u.reset = reset;
  TROV_TRY(write_ref(conn, caller, project_id, u));
  return {};
}

// Sets a ref or tag after a chain of refusals: the name `tip`, protection, an existing tag or a
// change of kind, an abandoned revision, then the ref's rule. They all come before the write, so a
// refusal leaves the ref as it was. `force` bears on missing checks alone and overrides none of
// the others.
ApiResult<api::RefInfo> set_ref(sql::Conn& conn, const db::ProjectAccess& access, const db::Caller& caller,
                                std::string_view name, const RefUpdate& update, bool force) {
  if (name == "tip") return std::unexpected(db::bad_request("`tip` always points at the last land and cannot be set"));
  api::ProjectRules rules = rules_of(access);
  if (is_protected(rules, name) && !is_admin(access))
    return std::unexpected(forbidden(fmt::format("{} is protected; only project admins can move it", name)));
  // An existing tag is refused whatever the new target, so moving one takes a deletion first. An
  // existing ref cannot be turned into a tag either.
  if (auto existing = TROV_TRY(find_ref(conn, access.project_id, name))) {
    if (existing->kind == "tag")
      return std::unexpected(
          db::refusal(409, "exists", fmt::format("tag {} already exists and tags never move", name)));
    if (update.tag)
      return std::unexpected(db::refusal(409, "exists", fmt::format("{} is already a movable ref", name)));
  }
  if (auto by = TROV_TRY(reset::abandoned_by(conn, access.project_id, static_cast<int64_t>(update.seq))))
    return std::unexpected(db::refusal(409, "abandoned",
                                       fmt::format("@{} was abandoned by the reset in @{}", update.seq, *by),
                                       "point it at a revision that is still on the mainline"));
  if (const api::RefRule* rule = rule_named(rules, name)) {
    if (update.tag)
      return std::unexpected(
          db::refusal(409, "ref_rule", fmt::format("{} has a ref rule, so it is a ref, not a tag", name)));
    // If the rule requires build and test and @40 has just build, the move is refused with 409;
    // with `force`, a non-admin gets 403 and an admin goes through.
    auto missing = TROV_TRY(missing_checks(conn, access.project_id, rules, *rule, update.seq));
    if (!missing.empty()) {
      if (!force)
        return std::unexpected(db::refusal(
            409, "unverified",
            fmt::format("{} needs {} to pass on @{} first; still missing: {}", name, fmt::join(rule->require, ", "),
                        update.seq, fmt::join(missing, ", ")),
            fmt::format("record them with `trov attest <kind> -c @{}`, or an admin can pass --force", update.seq)));
      if (!is_admin(access))
        return std::unexpected(forbidden(
            fmt::format("only project admins can force {} onto a revision its checks have not passed on", name)));
    }
  }
  RefUpdate named = update;
  named.name = std::string(name);
  return write_ref(conn, caller, access.project_id, named);
}

// Tags need an admin even when unprotected; other refs need one just when protected. The ref is
// returned as it stood before the deletion.
ApiResult<api::RefInfo> delete_ref(sql::Conn& conn, const db::Caller& caller, const db::ProjectAccess& access,
                                   std::string_view name) {
  if (name == "tip")
    return std::unexpected(db::bad_request("`tip` always points at the last land and cannot be deleted"));
  auto existing = TROV_TRY(find_ref(conn, access.project_id, name));
  if (!existing)
    return std::unexpected(
        db::refusal(404, "not_found", fmt::format("no ref named {}", name), "list refs with `trov ref list`"));
  if (is_protected(rules_of(access), name) && !is_admin(access))
    return std::unexpected(forbidden(fmt::format("{} is protected; only project admins can delete it", name)));
  if (existing->kind == "tag" && !is_admin(access))
    return std::unexpected(forbidden(fmt::format("{} is a tag; only project admins can delete tags", name)));
  // Leaving `seq` unassigned is what sets this record apart from the one write_ref makes.
  codec::RefSet r;
  r.name = existing->name;
  r.kind = existing->kind;
  r.from = existing->seq;
  r.user_id = caller.user_id;
  r.persona_id = caller.persona_id;
  r.created_at = format_now_rfc3339();
  TROV_TRY(db::api(sql::apply_log_record(conn, access.project_id, r)));
  json::Value detail = json::Value::object();
  detail.set("name", existing->name);
  detail.set("kind", existing->kind);
  detail.set("seq", static_cast<int64_t>(existing->seq));
  TROV_TRY(db::api(db::insert_event(conn, caller, access.project_id, "ref.delete", std::move(detail))));
  return *existing;
}

// Sorting by kind puts refs before tags, as "ref" sorts before "tag".
ApiResult<std::vector<api::RefInfo>> list_ref_infos(sql::Conn& conn, int64_t project_id) {
  return db::api(db::query_all<api::RefInfo>(conn, fmt::format("{}{} ORDER BY r.kind, r.name", REF_COLUMNS, REF_FROM),
                                             {project_id}, [](const sql::Row& r) { return read_ref_row(r); }));
}

// Returns the project's refs at whatever revision they stand, each with its seq; no revision is
// passed in. Signatures are checked for tags, while other refs keep the default check.
ApiResult<std::vector<CheckedRef>> refs_at_revision(sql::Conn& conn, int64_t project_id, std::string_view project) {
  struct Row {
    api::RefInfo ref;
    int64_t setter = 0;
  };
  auto rows = TROV_TRY(db::api(db::query_all<Row>(
      conn, fmt::format("{}, r.user_id{} ORDER BY r.kind, r.name", REF_COLUMNS, REF_FROM), {project_id},
      [](const sql::Row& r) -> sql::DbResult<Row> { return Row{TROV_TRY(read_ref_row(r)), TROV_TRY(r.get_i64(9))}; })));
  std::vector<CheckedRef> out;
  for (auto& row : rows) {
    CheckedRef c;
    c.tag = row.ref.kind == "tag";
    if (c.tag) c.check = TROV_TRY(check_tag(conn, project, row.ref, row.setter));
    c.name = std::move(row.ref.name);
    c.seq = row.ref.seq;
    c.user = std::move(row.ref.user);
    c.created_at = std::move(row.ref.created_at);
    c.signed_by = std::move(row.ref.signed_by);
    out.push_back(std::move(c));
  }
  return out;
}

// Moves the refs whose rules let them advance onto `seq` once their checks have passed there, and
// returns their names. A ref that does not exist yet is created; an abandoned revision moves
// nothing.
ApiResult<std::vector<std::string>> advance_refs(sql::Conn& conn, const db::Caller& caller,
                                                 const db::ProjectAccess& access, uint64_t seq, const Hash& tree) {
  std::vector<std::string> moved;
  if (TROV_TRY(reset::abandoned_by(conn, access.project_id, static_cast<int64_t>(seq)))) return moved;
  api::ProjectRules rules = rules_of(access);
  for (const auto& rule : rules.ref_rules) {
    if (!rule.advance) continue;
    auto existing = TROV_TRY(find_ref(conn, access.project_id, rule.name));
    // Refs go forward only: if one stands at @42 and the last check for @40 comes in late, it
    // stays at @42. A tag of the same name is left alone.
    if (existing && (existing->kind == "tag" || existing->seq >= seq)) continue;
    if (!TROV_TRY(missing_checks(conn, access.project_id, rules, rule, seq)).empty()) continue;
    RefUpdate u;
    u.name = rule.name;
    u.seq = seq;
    u.tree = tree;
    u.automatic = true;
    TROV_TRY(write_ref(conn, caller, access.project_id, u));
    moved.push_back(rule.name);
  }
  return moved;
}

// Builds the texts a signature may cover. Accepting a new attestation and checking a stored one
// both use it, so the two cannot drift apart. Just v3 covers the title and the details digest; v1
// also names the project.
std::array<std::string, 3> revision_payloads(std::string_view project, uint64_t seq, const Hash& tree,
                                             std::string_view kind, bool passed, std::string_view title,
                                             const Hash& details_digest) {
  return {format_revision_attestation_text_v3(seq, tree, kind, passed, title, details_digest),
          format_revision_attestation_text_v2(seq, tree, kind, passed),
          format_revision_attestation_text_v1(project, seq, tree, kind, passed)};
}

// A signature is verified before anything is stored. The attestation is recorded before
// advance_refs runs so that it can count towards a ref's checks, and the list is read last so that
// it holds the new entry.
ApiResult<api::RevisionChecks> add_revision_attestation(sql::Conn& conn, const db::Caller& caller,
                                                        const db::ProjectAccess& access, uint64_t seq,
                                                        const api::AddRevisionAttestation& body) {
  if (auto k = check_name("attestation", body.kind); !k) return std::unexpected(db::bad_request(k.error().display()));
  if (auto t = check_attestation_title(body.title, body.details.size()); !t)
    return std::unexpected(db::bad_request(t.error()));
  // A larger value would turn negative in the cast to int64_t: 2^63 would become the lowest
  // int64_t.
  if (seq > static_cast<uint64_t>(INT64_MAX))
    return std::unexpected(db::refusal(404, "not_found", fmt::format("mainline has no revision {}", seq)));
  Hash tree = TROV_TRY(db::mainline_tree_at(conn, access.project_id, static_cast<int64_t>(seq)));

  std::optional<std::string> fingerprint;
  if (body.signature) {
    auto texts = revision_payloads(access.name, seq, tree, body.kind, body.passed, body.title,
                                   hash::sha256(body.details));
    fingerprint = TROV_TRY(
        ops::verify_ssh_signature(conn, caller.user_id, caller.persona, ATTESTATION_NAMESPACE, texts, *body.signature));
  }

  codec::AttestationAdded rec = ops::new_attestation(codec::RevisionTarget{seq}, caller, body.kind, body.passed,
                                                     body.title, body.details, body.signature, fingerprint);
  TROV_TRY(db::api(sql::apply_log_record(conn, access.project_id, codec::LogRecord(std::move(rec)))));

  json::Value detail = json::Value::object();
  detail.set("kind", body.kind);
  detail.set("passed", body.passed);
  detail.set("seq", static_cast<int64_t>(seq));
  detail.set("signed", body.signature.has_value());
  TROV_TRY(db::api(db::insert_event(conn, caller, access.project_id, "revision.attestation", std::move(detail))));

  api::RevisionChecks out;
  out.moved = TROV_TRY(advance_refs(conn, caller, access, seq, tree));
  out.seq = seq;
  out.tree = tree;
  out.attestations = TROV_TRY(list_revision_attestations(conn, access.project_id, seq));
  return out;
}

// The query matches project, revision and id together, so an id that belongs to another revision
// is reported as not found.
ApiResult<api::AttestationText> get_revision_attestation(sql::Conn& conn, int64_t project_id, uint64_t seq,
                                                         int64_t id) {
  auto text = TROV_TRY(db::api(db::optional_row(sql::query_row(
      conn,
      "SELECT id, kind, passed, note, details FROM revision_attestations WHERE project_id = ?1 AND seq = ?2 AND id = "
      "?3",
      {project_id, static_cast<int64_t>(seq), id}, ops::read_attestation_text_row))));
  if (!text)
    return std::unexpected(db::refusal(404, "not_found", fmt::format("no attestation {} on @{}", id, seq)));
  return std::move(*text);
}

// Gives the rows in id order without checking signatures; list_verified_revision_attestations does
// that.
ApiResult<std::vector<api::RevisionAttestation>> list_revision_attestations(sql::Conn& conn, int64_t project_id,
                                                                            uint64_t seq) {
  std::vector<api::RevisionAttestation> out;
  for (auto& row : TROV_TRY(attestation_rows(conn, project_id, seq))) out.push_back(std::move(row.a));
  return out;
}

// A signature that fails is returned beside its attestation with the reason, and neither drops the
// entry nor fails the call. The checks are made anew on each call, so a later revocation shows.
ApiResult<std::vector<CheckedRevisionAttestation>> list_verified_revision_attestations(sql::Conn& conn,
                                                                                       int64_t project_id,
                                                                                       std::string_view project,
                                                                                       uint64_t seq) {
  if (seq > static_cast<uint64_t>(INT64_MAX))
    return std::unexpected(db::refusal(404, "not_found", fmt::format("mainline has no revision {}", seq)));
  Hash tree = TROV_TRY(db::mainline_tree_at(conn, project_id, static_cast<int64_t>(seq)));
  std::vector<CheckedRevisionAttestation> out;
  for (auto& row : TROV_TRY(attestation_rows(conn, project_id, seq))) {
    SignatureCheck check = TROV_TRY(check_attestation(conn, project, tree, row));
    out.push_back({std::move(row.a), std::move(check)});
  }
  return out;
}

}  // namespace trov::refs
