// After an import under a new name: how many signatures verify only over the
// oldest signed texts with the exported project name in them. Reads only.

#include <fmt/format.h>

#include "core/signed_text.h"
#include "core/sshsig.h"
#include "core/uuid.h"
#include "server/db/access.h"
#include "server/db/changesets.h"
#include "server/db/topics.h"
#include "server/ops/project_transfer.h"
#include "server/store/transfer.h"

namespace trov::transfer {

namespace {

// Drops the reason for a failure: a signature that cannot be read counts the same as one that does
// not match the text.
bool verifies(std::string_view ns, const std::string& text, const std::string& signature) {
  return object::verify_ssh_signature(ns, text, signature).has_value();
}

}  // namespace

// A signature counts when it is valid over the old-form text under the
// exported name: such a text names the project, so under another name it
// verifies over none of the texts the normal checks build.
ApiResult<uint64_t> count_name_bound_signatures(sql::Conn& conn, const db::Caller& caller, std::string_view name,
                                                std::string_view exported_name) {
  // `name` finds the project as it is called now, while `exported_name` is used only to rebuild
  // the signed texts.
  auto access = TROV_TRY(db::project_for_role(conn, caller, name, Role::Read));
  const int64_t project = access.project_id;
  uint64_t count = 0;

  struct Att {
    std::string changeset;
    int64_t version = 0;
    std::string kind;
    bool passed = false;
    std::string signature;
  };
  // Attestations are tied to a project through their changeset, hence the join; unsigned rows are
  // left out because there is nothing to verify.
  auto atts = TROV_TRY(db::api(sql::query_all(
      conn,
      "SELECT a.changeset_id, a.version, a.kind, a.passed, a.signature FROM attestations a "
      "JOIN changesets c ON c.id = a.changeset_id WHERE c.project_id = ?1 AND a.signature IS NOT NULL ORDER BY a.id",
      {project}, [](const sql::Row& r) -> sql::DbResult<Att> {
        return Att{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_i64(1)), TROV_TRY(r.get_string(2)),
                   TROV_TRY(r.get_bool(3)), TROV_TRY(r.get_string(4))};
      })));
  for (const Att& a : atts) {
    auto id = Uuid::parse(a.changeset);
    // An id that does not parse ends the whole count with an error, unlike a missing version
    // below, which only skips its row.
    if (!id) return std::unexpected(not_an_export(id.error()));
    auto content = TROV_TRY(db::api(db::version_content_hash(conn, *id, a.version)));
    if (!content) continue;  // the version it signs is gone
    // The text must be rebuilt from exactly the values that were signed; a different kind, passed
    // flag or content hash makes the signature fail and go uncounted.
    std::string text = format_attestation_text_v1(exported_name, *id, uint32_t(a.version), *content, a.kind, a.passed);
    if (verifies(ATTESTATION_NAMESPACE, text, a.signature)) ++count;
  }

  struct RevAtt {
    int64_t seq = 0;
    std::string kind;
    bool passed = false;
    std::string signature;
  };
  auto revs = TROV_TRY(db::api(sql::query_all(
      conn,
      "SELECT seq, kind, passed, signature FROM revision_attestations WHERE project_id = ?1 AND signature IS NOT NULL "
      "ORDER BY id",
      {project}, [](const sql::Row& r) -> sql::DbResult<RevAtt> {
        return RevAtt{TROV_TRY(r.get_i64(0)), TROV_TRY(r.get_string(1)), TROV_TRY(r.get_bool(2)),
                      TROV_TRY(r.get_string(3))};
      })));
  for (const RevAtt& a : revs) {
    // The row holds only the sequence number, so the tree hash that was signed is looked up for
    // each one, and a failed lookup ends the count.
    Hash tree = TROV_TRY(db::mainline_tree_at(conn, project, a.seq));
    std::string text = format_revision_attestation_text_v1(exported_name, uint64_t(a.seq), tree, a.kind, a.passed);
    if (verifies(ATTESTATION_NAMESPACE, text, a.signature)) ++count;
  }

  struct Tag {
    std::string name;
    int64_t seq = 0;
    Bytes tree;
    std::string signature;
  };
  // legacy_tree takes precedence where it is set, and the tree column is used only when it is
  // NULL.
  auto tags = TROV_TRY(db::api(sql::query_all(
      conn, "SELECT name, seq, COALESCE(legacy_tree, tree), signature FROM refs WHERE project_id = ?1 AND signature IS NOT NULL",
      {project}, [](const sql::Row& r) -> sql::DbResult<Tag> {
        return Tag{TROV_TRY(r.get_string(0)), TROV_TRY(r.get_i64(1)), TROV_TRY(r.get_blob(2)),
                   TROV_TRY(r.get_string(3))};
      })));
  for (const Tag& t : tags) {
    // The blob must convert to a Hash before any text can be built; one that does not ends the
    // count with an error.
    auto tree = hash::from_slice(std::string_view(t.tree));
    if (!tree) return std::unexpected(api::from_store_error(tree.error()));
    // The v2 text takes no project name, so a tag valid over it still verifies after the rename
    // and is passed over. Only a tag that fails here and then verifies over the v1 text with the
    // exported name adds 1.
    if (verifies(TAG_NAMESPACE, format_tag_text_v2(t.name, uint64_t(t.seq), *tree), t.signature)) continue;
    if (verifies(TAG_NAMESPACE, format_tag_text_v1(exported_name, t.name, uint64_t(t.seq), *tree), t.signature))
      ++count;
  }
  return count;
}

}  // namespace trov::transfer
