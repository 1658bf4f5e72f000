/*
 * Collects what is shown for one revision text. show parses the text, and the kind of spec picks
 * one of three routes: a changeset, a mainline revision or a comparison, each filling its own
 * record. A failed step ends the route with its error, so a half-filled record is not returned.
 * Attestations of a revision pass through check_signature, whose verdict
 * serialize_verified_revision_attestation later writes out. projections stands apart as a single
 * request.
 */
#include "lib/api/show.h"

#include <fmt/format.h>

#include "core/expected.h"
#include "lib/api/body.h"
#include "core/json_record.h"
#include "core/signed_text.h"
#include "core/sshsig.h"
#include "lib/revision.h"
#include "lib/work/diff.h"
#include "lib/work/goto.h"

namespace trov::changesets {

namespace {

using api::read_body;

// Keeps the server's name beside its client because resolve_id needs it to open the store of the
// same server and project.
struct Place {
  std::string server;
  std::string project;
  std::unique_ptr<client::Client> client;
};

client::Result<Place> place(const ctx::Ctx& ctx) {
  auto sp = TROV_TRY(ctx::server_and_project(ctx));
  auto client = TROV_TRY(ctx::client_for(ctx, sp.server));
  return Place{sp.server, sp.project, std::move(client)};
}

client::Result<Uuid> resolve_id(const ctx::Ctx& ctx, Place& p, std::string_view text) {
  auto store = TROV_TRY(ctx::open_store(ctx, p.server, p.project));
  return ctx::resolve_changeset_id(store, *p.client, p.project, text);
}

client::Result<std::vector<api::VersionInfo>> versions_of(Place& p, const Uuid& id) {
  auto r = TROV_TRY(p.client->get(client::changeset_path(p.project, id) + "/versions"));
  return read_body<std::vector<api::VersionInfo>>(r);
}

client::Result<api::ShowResult> show_changeset(const ctx::Ctx& ctx, std::string_view rev,
                                               const revision::Changeset& spec, std::optional<uint32_t> version,
                                               bool diff) {
  Place p = TROV_TRY(place(ctx));
  Uuid id = TROV_TRY(resolve_id(ctx, p, spec.id));
  // A version in the revision text wins over the separate argument: 3 in the text and 5 in the
  // argument shows 3. With neither, the request has no version query.
  std::optional<uint32_t> v = spec.version ? spec.version : version;
  std::string path = client::changeset_path(p.project, id);
  if (v) path += fmt::format("?version={}", *v);
  auto r = TROV_TRY(p.client->get(path));
  api::ShowChangeset out;
  out.changeset = TROV_TRY(read_body<api::ChangesetInfo>(r));
  // Lists all versions whichever one is shown; v does not narrow this request.
  out.versions = TROV_TRY(versions_of(p, id));
  // The diff is of the version shown: the one the revision text names, else the one of `--version`.
  if (diff) {
    // Only a version from the argument needs a new text, the full id and the number, as in
    // "<id>/5". Otherwise rev already says what to compare.
    const std::string shown = v && !spec.version ? fmt::format("{}/{}", id.to_string(), *v) : std::string(rev);
    out.diff = TROV_TRY(diff::revision_diff(ctx, shown, {})).diff;
  }
  return out;
}

}  // namespace

// Leaves verified in one of three states: unset without a signature, false when no text fits or
// the key is not signed_by, true when both agree. The tree comes from the caller, so the signature
// is held against that tree.
void check_signature(api::RevisionAttestation& a, std::string_view project, const Hash& tree) {
  // Clears both results first, so values already in the record cannot pass for a verdict reached
  // here.
  a.verified.reset();
  a.covers_text = false;
  if (!a.signature) return;
  // A missing digest is treated as that of empty details, because the v3 text needs one.
  Hash details = a.details_sha256.value_or(hash::sha256(std::string_view()));
  // Newest text first: the one that covers the title and the details.
  const std::string candidates[] = {
      format_revision_attestation_text_v3(a.seq, tree, a.kind, a.passed, a.title, details),
      format_revision_attestation_text_v2(a.seq, tree, a.kind, a.passed),
      format_revision_attestation_text_v1(project, a.seq, tree, a.kind, a.passed),
  };
  // From here a signature exists, so finding no match must read as false and not as unset.
  a.verified = false;
  for (const auto& text : candidates) {
    auto key = object::verify_ssh_signature(ATTESTATION_NAMESPACE, text, *a.signature);
    if (!key) continue;
    // The first text the signature fits ends the search, even if the key turns out to be another
    // one or signed_by is missing; both leave false.
    a.verified = a.signed_by && *key == *a.signed_by;
    // A signature over the v1 or v2 text can be verified and still say nothing about the title,
    // which is why this is a separate flag.
    a.covers_text = *a.verified && has_title_details_lines(text);
    return;
  }
}

namespace {

client::Result<api::ShowResult> show_revision(const ctx::Ctx& ctx, std::string_view rev,
                                              const revision::Mainline& spec, bool diff) {
  Place p = TROV_TRY(place(ctx));
  // Asked for even when the spec has a seq, since the "tip" label below depends on it.
  uint64_t tip = TROV_TRY(diff::tip_seq(*p.client, p.project));
  uint64_t seq = spec.seq.value_or(tip);
  api::ShowRevision out;
  out.project = p.project;
  out.entry = TROV_TRY(go_to::fetch_log_entry(*p.client, p.project, seq));
  auto refs = TROV_TRY(p.client->get(fmt::format("/projects/{}/refs", client::encode_component(p.project))));
  if (const auto* list = refs.body.as_array())
    for (const auto& ref : *list) {
      const json::Value* name = ref.find("name");
      const json::Value* at = ref.find("seq");
      // An entry without a text name or an unsigned seq is skipped and does not fail the show.
      if (name && name->as_string() && at && at->as_u64() && *at->as_u64() == seq) out.refs.push_back(*name->as_string());
    }
  if (seq == tip) out.refs.push_back("tip");
  auto checks = TROV_TRY(p.client->get(
      fmt::format("/projects/{}/revisions/{}/attestations", client::encode_component(p.project), seq)));
  if (const json::Value* list = checks.body.find("attestations")) {
    // The list is written back to text because from_str reads text. If the key is absent, the
    // attestations stay empty.
    auto read = json::from_str<std::vector<api::RevisionAttestation>>(json::to_string(*list));
    if (!read) return std::unexpected(client::Error(std::move(read).error()));
    out.attestations = std::move(*read);
  }
  // Needs out.entry, fetched above: its tree is part of each candidate text.
  for (auto& a : out.attestations) check_signature(a, p.project, out.entry.tree);
  // Revision 0 has nothing before it, and seq - 1 would wrap to the largest uint64_t.
  if (seq > 0) out.changes = TROV_TRY(diff::tree_diff(*p.client, p.project, seq - 1, seq)).changes;
  if (diff) out.diff = TROV_TRY(diff::revision_diff(ctx, rev, {})).diff;
  return out;
}

client::Result<api::ShowResult> show_comparison(const ctx::Ctx& ctx, std::string_view rev,
                                                const revision::RevSpec& spec, bool diff) {
  // Computed even without diff, as the label and the changed files come from it too; only the diff
  // text is optional.
  diff::RevisionDiff d = TROV_TRY(diff::revision_diff(ctx, rev, {}));
  api::ShowComparison out;
  out.label = d.label;
  out.id = d.id;
  out.changes = std::move(d.changes);
  if (diff) out.diff = std::move(d.diff);
  if (const auto* versions = std::get_if<revision::VersionRange>(&spec)) {
    Place p = TROV_TRY(place(ctx));
    // Uses the id the diff already found and resolves the typed one only when there is none.
    Uuid id = d.id ? *d.id : TROV_TRY(resolve_id(ctx, p, versions->id));
    auto r = TROV_TRY(p.client->get(client::changeset_path(p.project, id)));
    out.title = TROV_TRY(read_body<api::ChangesetInfo>(r)).title;
    out.from = versions->from;
    out.to = versions->to;
    std::optional<uint64_t> from_base, to_base;
    for (const auto& v : TROV_TRY(versions_of(p, id))) {
      if (v.version == versions->from) from_base = v.base_seq;
      if (v.version == versions->to) to_base = v.base_seq;
    }
    // Set only when both versions were found and their bases differ: bases 40 and 42 give the pair
    // (40, 42), while 40 and 40 leave it unset.
    if (from_base && to_base && *from_base != *to_base) out.bases = std::make_pair(*from_base, *to_base);
  }
  return out;
}

}  // namespace

client::Result<api::ShowResult> show(const ctx::Ctx& ctx, std::string_view rev, std::optional<uint32_t> version,
                                     bool diff) {
  // Parsing comes first, so a malformed text fails before a request is made. Specs that are
  // neither a changeset nor a mainline revision go to show_comparison.
  revision::RevSpec spec = TROV_TRY(revision::parse(rev));
  if (const auto* c = std::get_if<revision::Changeset>(&spec)) return show_changeset(ctx, rev, *c, version, diff);
  if (const auto* m = std::get_if<revision::Mainline>(&spec)) return show_revision(ctx, rev, *m, diff);
  return show_comparison(ctx, rev, spec, diff);
}

// The id goes into the path as given, without the resolve_id step that show_changeset takes.
client::Result<std::vector<api::ProjectionInfo>> projections(const ctx::Ctx& ctx, std::string_view id) {
  Place p = TROV_TRY(place(ctx));
  auto r = TROV_TRY(p.client->get(client::changeset_path(p.project, id) + "/projections"));
  return read_body<std::vector<api::ProjectionInfo>>(r);
}

}  // namespace trov::changesets

namespace trov::api {

// Call check_signature first, as both keys report its result. verified is written in each of its
// three states, with an empty json::Value for unset; covers_text is added only when true.
json::Value serialize_verified_revision_attestation(const RevisionAttestation& a) {
  json::Value v = json::to_value(a);
  v.set("verified", a.verified ? json::Value(*a.verified) : json::Value());
  if (a.covers_text) v.set("covers_text", true);
  return v;
}

}  // namespace trov::api
