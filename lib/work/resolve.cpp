/*
 * Brings a diverged changeset back to one version by one of three routes, each working on the
 * record loaded from the local store. The merge route compares three states of each path that a
 * version changes: the local one, the server's latest, and the server version the local edits
 * started from. Its result is expressed against the base revision of the server's latest version,
 * so changes, base_seq and server_version move together in the record. The sync is given the store
 * and not the record, so the record is saved before it runs.
 */
#include "lib/work/resolve.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "core/expected.h"
#include "core/merge.h"
#include "lib/work/fetch.h"
#include "lib/work/goto.h"
#include "lib/work/sync.h"
#include "lib/worktree/worktree.h"

namespace trov::land {

namespace {

using PathState = std::optional<FileRef>;
using Tree = std::map<std::string, FileRef>;

// Graph ids take no part: two states are the same file.
bool same(const PathState& a, const PathState& b) {
  // Two absent states are equal, and an absent one never equals a present one; past this line both
  // can be dereferenced.
  if (!a || !b) return !a && !b;
  return a->blob == b->blob && a->exec == b->exec && a->link == b->link;
}

// The pointer refers into the given list and holds only while that list is unchanged; null means
// the version does not touch the path.
const FileChange* change_at(const std::vector<FileChange>& changes, const std::string& path) {
  for (const FileChange& c : changes)
    if (c.path == path) return &c;
  return nullptr;
}

// A version's state of a path: its change's new side, else the path in the
// tree the version is based on.
PathState state_in(const std::vector<FileChange>& changes, const Tree& tree, const std::string& path) {
  // A deletion has an empty new side, and returning it here keeps the tree's entry from bringing
  // the file back.
  if (const FileChange* c = change_at(changes, path)) return c->new_;
  if (auto t = tree.find(path); t != tree.end()) return t->second;
  return std::nullopt;
}

// An absent file gives an empty optional, which the merge can tell from a file of zero bytes. Only
// the local store is read, so the blob has to be fetched beforehand.
client::Result<std::optional<Bytes>> content(const local::LocalStore& store, const PathState& s) {
  if (!s) return std::optional<Bytes>();
  auto bytes = store.get_blob(s->blob);
  if (!bytes) return std::unexpected(client::Error(std::move(bytes).error()));
  return std::optional<Bytes>(std::move(*bytes));
}

// The changes are relative to the tree at the server version's base_seq, not the one the local
// record had.
struct Merged {
  std::vector<FileChange> changes;
  std::vector<Conflict> conflicts;
};

client::Result<Merged> merge_versions(client::Client& client, const local::LocalStore& store,
                                      std::string_view project, const local::LocalChangeset& rec,
                                      const client::ChangesetInfo& theirs, const client::ChangesetInfo& base) {
  // An empty list that outlives the call, so the references below can bind to it when a version
  // carries no changes.
  static const std::vector<FileChange> none;
  const std::vector<FileChange>& ours_c = rec.changes;
  const std::vector<FileChange>& theirs_c = theirs.changes ? *theirs.changes : none;
  const std::vector<FileChange>& base_c = base.changes ? *base.changes : none;

  // A set, so a path changed in several versions is merged once and the resulting changes come out
  // in path order.
  std::set<std::string> path_set;
  for (const auto* list : {&ours_c, &theirs_c, &base_c})
    for (const FileChange& c : *list) path_set.insert(c.path);
  const std::string view = go_to::view_param(std::vector<std::string>(path_set.begin(), path_set.end()));

  // One listing per revision, limited to these paths.
  std::map<uint64_t, Tree> trees;
  std::vector<Hash> blobs;
  for (uint64_t seq : {rec.base_seq, theirs.base_seq, base.base_seq}) {
    // Versions often share a base revision: with base_seq 7, 9 and 7 only two listings are
    // requested.
    if (trees.contains(seq)) continue;
    auto listing = TROV_TRY(client.get_tree_listing(fmt::format(
        "/projects/{}/tree?seq={}&view={}", client::encode_component(project), seq, view)));
    Tree& t = trees[seq];
    for (const auto& f : listing.files) {
      t[f.path] = f.file;
      blobs.push_back(f.file.blob);
    }
  }
  for (const auto* list : {&ours_c, &theirs_c, &base_c})
    for (const FileChange& c : *list)
      for (const FileRef& r : c.file_refs()) blobs.push_back(r.blob);
  // Has to come before the loop below, where content() reads blobs from the local store alone.
  TROV_TRY(fetch::fetch_missing(client, store, project, blobs));

  const MergeLabels labels{fmt::format("your {}", local::short_id(rec.id)), "common version", "server version"};
  Merged out;
  for (const std::string& path : path_set) {
    const PathState b = state_in(base_c, trees[base.base_seq], path);
    const PathState o = state_in(ours_c, trees[rec.base_seq], path);
    const PathState t = state_in(theirs_c, trees[theirs.base_seq], path);
    const Tree& new_base = trees[theirs.base_seq];
    // The path in the tree the result will be based on. It can differ from b, which includes the
    // common version's own changes.
    const PathState n = new_base.contains(path) ? PathState(new_base.at(path)) : std::nullopt;

    // The usual three-way rule: a side that equals the common state gives way to the other. With b
    // = A, o = A, t = B the pick is Theirs; with b = A, o absent, t = A the deletion stands
    // (Absent); with b = A, o absent, t = B both sides acted, so it is Merge. A path without a
    // common state is Merge only when both sides have it and differ.
    enum class Pick { Absent, Ours, Theirs, Merge };
    Pick pick;
    if (!o && !t) pick = Pick::Absent;
    else if (!o) pick = !b ? Pick::Theirs : same(b, t) ? Pick::Absent : Pick::Merge;
    else if (!t) pick = !b ? Pick::Ours : same(b, o) ? Pick::Absent : Pick::Merge;
    else if (same(o, t)) pick = Pick::Theirs;
    else if (!b) pick = Pick::Merge;
    else if (same(b, o)) pick = Pick::Theirs;
    else if (same(b, t)) pick = Pick::Ours;
    else pick = Pick::Merge;

    // Stays empty for Absent, and also when the merge yields no content; both mean that the file
    // does not exist in the result.
    PathState r;
    if (pick == Pick::Ours) r = o;
    else if (pick == Pick::Theirs) r = t;
    else if (pick == Pick::Merge) {
      auto bb = TROV_TRY(content(store, b));
      auto ob = TROV_TRY(content(store, o));
      auto tb = TROV_TRY(content(store, t));
      MergeOutcome m = merge::merge_texts(bb, ob, tb, labels);
      // A conflict is collected rather than returned as an error, so the other paths are still
      // merged.
      if (m.is_conflicted()) out.conflicts.push_back(Conflict{path, m.message, {}});
      if (m.content) {
        auto id = store.put(ObjectKind::Blob, *m.content);
        if (!id) return std::unexpected(client::Error(std::move(id).error()));
        FileRef ref;
        ref.blob = *id;
        // The local executable flag wins. Merge is never picked with both sides absent, so t is
        // present whenever o is not.
        ref.exec = o ? o->exec : t->exec;
        ref.link = false;
        r = ref;
      }
    }
    // No change is needed where the new base already has the result, for example when r and n are
    // both B, or both absent.
    if (same(r, n)) continue;
    FileChange fc;
    fc.path = path;
    fc.old = n;
    fc.new_ = r;
    // The local rename origin takes precedence; the server's is used only when the local version
    // records none.
    if (const FileChange* mine = change_at(ours_c, path); mine && mine->renamed_from)
      fc.renamed_from = mine->renamed_from;
    else if (const FileChange* other = change_at(theirs_c, path))
      fc.renamed_from = other->renamed_from;
    out.changes.push_back(std::move(fc));
  }
  return out;
}

// A changeset without a local record has nothing to resolve, so the text is
// matched against the local records alone: a whole id, or a prefix of one.
client::Result<std::optional<local::LocalChangeset>> local_record(const local::LocalStore& store,
                                                                  std::string_view text) {
  std::optional<Uuid> id;
  if (auto whole = Uuid::parse(text)) {
    id = *whole;
  } else {
    auto ids = TROV_TRY(local::find_changeset_ids(store, text));
    // No match and several matches both count as no record, so an ambiguous prefix never picks a
    // changeset by chance.
    if (ids.size() != 1) return std::optional<local::LocalChangeset>();
    id = ids.front();
  }
  return local::get_changeset(store, *id);
}

}  // namespace

client::Result<ResolveOutcome> resolve(const ctx::Ctx& ctx, std::string_view reference, ResolveChoice choice) {
  auto session = TROV_TRY(ctx::open_session(ctx));
  client::Client& client = *session.client;
  const local::LocalStore& store = *session.store;
  const std::string& project = session.project;
  auto found = TROV_TRY(local_record(store, reference));
  if (!found) return std::unexpected(client::Error::user("no local record of that changeset", "nothing to resolve"));
  local::LocalChangeset rec = std::move(*found);
  const std::string sid = local::short_id(rec.id);

  switch (choice) {
    case ResolveChoice::Mine: {
      // Needs no earlier server version, unlike the other two choices. The push updates rec, so
      // the version returned is read after it.
      TROV_TRY(sync::push_version(client, store, project, rec, true));
      return ResolveMine{rec, rec.server_version};
    }
    case ResolveChoice::Theirs: {
      // With no version on the server there is nothing to take, and
      // clearing the marks would leave these edits unsendable.
      if (!rec.server_version)
        return std::unexpected(
            client::Error::user("this changeset was never on the server", "push it with `trov sync`"));
      // Only the marks are cleared here; rec.changes still holds the local edits, and replacing
      // them is left to the sync. The returned rec is the copy from before that sync.
      rec.dirty = false;
      rec.diverged.reset();
      rec.conflicts.clear();
      TROV_TRY(local::save_changeset(store, rec));
      auto report = TROV_TRY(sync::run(client, store, *session.wt));
      return ResolveTheirs{rec, std::move(report)};
    }
    case ResolveChoice::Merge:
      break;
  }

  if (!rec.server_version)
    return std::unexpected(client::Error::user("this changeset was never on the server", "push it with `trov sync`"));
  const std::string path = client::changeset_path(project, rec.id);
  auto theirs = TROV_TRY(client.get_changeset_info(path));
  if (theirs.version == *rec.server_version && !rec.diverged)
    return std::unexpected(
        client::Error::user(fmt::format("`{}` has not diverged", sid), "`trov sync` pushes your edits"));
  // Asks for the version the record last had, so it must run before server_version is overwritten
  // below. With the record at 3 and the server at 5, theirs is 5 and base is 3.
  auto base = TROV_TRY(client.get_changeset_info(fmt::format("{}?version={}", path, *rec.server_version)));
  auto merged = TROV_TRY(merge_versions(client, store, project, rec, theirs, base));

  rec.changes = std::move(merged.changes);
  rec.base_seq = theirs.base_seq;
  rec.server_version = theirs.version;
  rec.diverged.reset();
  // The merged result exists only locally so far, so it is marked as an edit on top of the
  // server's latest version.
  rec.dirty = true;
  // Copied, not moved, because the outcome returned below takes the same list.
  rec.conflicts = merged.conflicts;
  rec.title = theirs.title;
  TROV_TRY(local::save_changeset(store, rec));
  auto report = TROV_TRY(sync::run(client, store, *session.wt));
  return ResolveMerged{rec, theirs.version, std::move(merged.conflicts), std::move(report)};
}

}  // namespace trov::land
