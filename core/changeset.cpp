/*
 * Carries file changes made on an old base over to the entries a tip has now. Each change is
 * settled by the cheapest rule that fits: rename handling, replay of recorded graph changes,
 * comparison of entries, and at last a three-way merge of blob contents. Results and conflicts
 * gather in one Rebase object, and a memo can supply the outcome for changes outside renames. The
 * same machinery applies changes to a file map and folds several changesets into one, by treating
 * the entry composed so far as the tip.
 */
#include "core/changeset.h"

#include <algorithm>

#include "core/graph_rebase.h"
#include "core/merge.h"
#include "core/store.h"

namespace trov::changeset {

namespace {

bool same_file(const FileRef& a, const FileRef& b) { return a.same_content(b); }

// Copying the whole change first is what preserves its path, renamed_from and ops while the two
// entries are replaced.
FileChange with_entries(const FileChange& c, std::optional<FileRef> old, std::optional<FileRef> new_) {
  FileChange out = c;
  out.old = std::move(old);
  out.new_ = std::move(new_);
  return out;
}

// The executable bit of a merged file: the changeset's own bit where it
// changed it, otherwise the tip's.
bool merged_exec(const FileChange& c, const std::optional<FileRef>& cur) {
  const bool ours_present = c.new_.has_value();
  // Without a base entry there is no bit to compare, so a file added on both sides takes the
  // tip's: an executable addition over a plain tip file gives false.
  if (!c.old || !ours_present || c.old->exec == c.new_->exec) {
    if (cur) return cur->exec;
    return ours_present ? c.new_->exec : false;
  }
  return c.new_->exec;
}

// The tip's entry carrying the mode bits that the changeset itself changed
// (its executable bit, its link bit). Used where the content of both sides
// ended the same, so that a mode change made by the changeset is kept.
FileRef tip_with_own_mode(const FileChange& c, const FileRef& cur) {
  FileRef out = cur;
  if (!c.old || !c.new_) return out;
  if (c.old->link != c.new_->link) out.link = c.new_->link;
  // A link gets no executable bit, even when the tip's entry had one.
  if (out.link) {
    out.exec = false;
  } else if (c.old->exec != c.new_->exec) {
    out.exec = c.new_->exec;
  }
  return out;
}

// Holds the state of one rebase. It keeps references to the store, lookup and labels, which must
// outlive it, and run() moves the collected result out, so an instance serves a single run.
class Rebase {
 public:
  Rebase(const Store& store, const EntryLookup& tip, const MergeLabels& labels, RebaseMemo* memo = nullptr)
      : store_(store), tip_(tip), labels_(labels), memo_(memo) {}

  CoreResult<RebaseResult> run(const std::vector<FileChange>& changes) {
    // The deleting halves of renames inside this changeset, by path.
    std::map<std::string, size_t> deletions;
    for (size_t i = 0; i < changes.size(); ++i)
      if (!changes[i].new_) deletions.try_emplace(changes[i].path, i);
    // Keeps just the deletions that some renamed_from points at. Two passes are needed because a
    // rename may stand before its deletion in the list. With "a" deleted at index 0 and "b"
    // renamed from "a", sources is {a: 0}; other deletions are handled as ordinary ones.
    std::map<std::string, size_t> sources;
    for (const FileChange& c : changes) {
      if (!c.renamed_from) continue;
      auto it = deletions.find(*c.renamed_from);
      if (it != deletions.end()) sources.try_emplace(it->first, it->second);
    }

    for (const FileChange& c : changes) {
      // The halves of a rename depend on a second path or on another change, which the memo's key
      // of change, tip entry and labels does not cover.
      if (!memo_ || c.renamed_from || sources.contains(c.path)) {
        TROV_TRY(one(c, sources, changes));
        continue;
      }
      const std::optional<FileRef> cur = TROV_TRY(tip_(c.path));
      if (const RebaseResult* kept = memo_->find(c, cur, labels_)) {
        out_.changes.insert(out_.changes.end(), kept->changes.begin(), kept->changes.end());
        append(kept->conflicts);
        continue;
      }
      // one() appends to shared vectors, so its own output is found by the sizes before the call.
      // If changes grows from 3 to 4, the step receives the entry at index 3. Indices stay valid
      // when the vectors reallocate.
      const size_t changes_at = out_.changes.size(), conflicts_at = out_.conflicts.size();
      TROV_TRY(one(c, sources, changes));
      RebaseResult step;
      step.changes.assign(out_.changes.begin() + static_cast<ptrdiff_t>(changes_at), out_.changes.end());
      step.conflicts.assign(out_.conflicts.begin() + static_cast<ptrdiff_t>(conflicts_at), out_.conflicts.end());
      // Reached only when one() succeeded, so an error is never remembered as a result.
      memo_->keep(c, cur, labels_, std::move(step));
    }
    return std::move(out_);
  }

 private:
  // The order of the cases matters. Rename halves come first, because looking up their own path
  // alone would miss the content at the other one; then recorded graph changes; whatever remains
  // is decided by content().
  CoreResult<void> one(const FileChange& c, const std::map<std::string, size_t>& sources,
                       const std::vector<FileChange>& changes) {
    const std::optional<FileRef> cur = TROV_TRY(tip_(c.path));

    // The deleting half of a rename: the content moved with the rename.
    if (!c.new_ && sources.contains(c.path)) {
      if (cur) push(with_entries(c, cur, std::nullopt));
      return {};
    }

    // The adding half of a rename.
    if (c.renamed_from && !c.old) {
      auto it = sources.find(*c.renamed_from);
      if (it != sources.end()) {
        const FileChange& d = changes[it->second];
        const std::optional<FileRef> src = TROV_TRY(tip_(*c.renamed_from));
        // The tip has a different file at the destination. The changeset's entry is still the one
        // put there, and the conflict record reports the clash.
        if (cur && (!c.new_ || c.new_->blob != cur->blob)) {
          conflict(c.path, c.path + " now exists; this changeset moves " + *c.renamed_from + " there");
          push(with_entries(c, cur, c.new_));
          return {};
        }
        if (!cur && c.new_ && !c.ops.empty()) {
          // The replay runs against the source's entry, since on the tip the file still lives
          // under its old path. An empty result means it could not be replayed, and control falls
          // through to the handling of whole contents.
          auto rebased = TROV_TRY(rebase_graph(store_, c, src, labels_));
          if (rebased) {
            append(rebased->conflicts);
            if (rebased->entry) push(with_entries(c, std::nullopt, rebased->entry));
            return {};
          }
        }
        // Nothing needs carrying over when the tip has lost the source, already has this content
        // at the destination, or left the source as it was in the base.
        if (!src || cur || (d.old && same_file(*src, *d.old))) {
          push(with_entries(c, cur, c.new_));
          return {};
        }
        // The tip changed the source since the base: carry its changes over.
        FileChange moved{c.path, d.old, c.new_, std::nullopt, {}};
        // The move is recast as an edit of the source: base from the deleted half, new entry from
        // the added half. With no renamed_from and no ops, the inner run goes straight to
        // content(). It carries c.path, so nested conflicts name the destination.
        const std::optional<FileRef> src_entry = src;
        EntryLookup at_src = [src_entry](const std::string&) -> CoreResult<std::optional<FileRef>> {
          return src_entry;
        };
        Rebase inner(store_, at_src, labels_);
        RebaseResult nested = TROV_TRY(inner.run({moved}));
        append(nested.conflicts);
        // An empty nested result means the tip's source already includes the edit, so that entry
        // moves unchanged.
        std::optional<FileRef> new_ = nested.changes.empty() ? src : nested.changes.front().new_;
        push(with_entries(c, std::nullopt, new_));
        return {};
      }
    }

    // Recorded graph changes.
    if (c.new_ && !c.ops.empty()) {
      if (cur && c.old && cur->graph && c.old->graph && *cur->graph == *c.old->graph) {
        // The tip still has the graph the changes were made on. When it
        // flipped only the executable bit meanwhile, the flip is kept.
        if (cur->blob == c.old->blob && cur->link == c.old->link && cur->exec != c.old->exec) return content(c, cur);
        push(c);
        return {};
      }
      // When the replay gives no result, the change is treated as a whole-content one by content()
      // below.
      auto rebased = TROV_TRY(rebase_graph(store_, c, cur, labels_));
      if (rebased) {
        append(rebased->conflicts);
        if (rebased->entry) push(with_entries(c, cur, rebased->entry));
        return {};
      }
    }

    return content(c, cur);
  }

  // Compares blob ids and mode bits first and calls merge() only when both sides differ from the
  // base in a way these cannot settle, so the simple cases read no blobs.
  CoreResult<void> content(const FileChange& c, const std::optional<FileRef>& cur) {
    if (!cur) {
      if (!c.old) {
        push(c);
        return {};
      }
      // Both sides deleted the file, so nothing is left to do; a file deleted by the tip but still
      // present in the changeset goes to merge().
      if (!c.new_) return {};
      return merge(c, cur);
    }
    if (c.old && c.old->blob == cur->blob && c.old->link == cur->link) {
      if (c.old->exec == cur->exec) {
        push(c);
        return {};
      }
      // The tip changed only the executable bit.
      if (!c.new_) {
        push(with_entries(c, cur, std::nullopt));
        return {};
      }
      FileRef next = *c.new_;
      // The tip's bit differs from the base here. If the changeset left it alone, the tip's flip
      // is kept: base false, changeset false, tip true gives true. If the changeset flipped it
      // too, both already agree.
      if (c.old->exec == c.new_->exec) next.exec = cur->exec;
      if (!same_file(next, *cur)) push(with_entries(c, cur, next));
      return {};
    }
    if (!c.new_) return merge(c, cur);
    if (c.new_->blob == cur->blob) {
      // Both sides reached the same content; only a mode change of the
      // changeset's own is left to apply.
      FileRef next = tip_with_own_mode(c, *cur);
      if (!same_file(next, *cur)) push(with_entries(c, cur, next));
      return {};
    }
    return merge(c, cur);
  }

  // Here ours is the changeset's content and theirs the tip's. An unset optional means that the
  // file is absent on that side, which is different from an empty file.
  CoreResult<void> merge(const FileChange& c, const std::optional<FileRef>& cur) {
    std::optional<Bytes> base, ours, theirs;
    if (c.old) base = TROV_TRY(store_.get_blob(c.old->blob));
    if (c.new_) ours = TROV_TRY(store_.get_blob(c.new_->blob));
    if (cur) theirs = TROV_TRY(store_.get_blob(cur->blob));

    const bool exec = merged_exec(c, cur);
    const bool link_involved = (c.old && c.old->link) || (c.new_ && c.new_->link) || (cur && cur->link);
    const bool link = ours.has_value() && c.new_->link;

    // A link's blob is not merged as text: when a link is involved and both sides exist, the
    // outcome is a conflict that keeps the changeset's content.
    MergeOutcome outcome = (ours && theirs && link_involved)
                               ? MergeOutcome::conflicted("symlink changed on both sides", ours)
                               : merge::merge_texts(base, ours, theirs, labels_);

    if (outcome.is_clean()) {
      // A clean outcome without content is a deletion, recorded only if the tip still has the
      // file.
      if (!outcome.content) {
        if (cur) push(with_entries(c, cur, std::nullopt));
        return {};
      }
      const Bytes& m = *outcome.content;
      FileRef next;
      // The merged bytes are compared with each side first, so that an existing entry is reused
      // together with its graph. Only content equal to neither is stored as a new blob.
      if (ours && m == *ours) {
        // The changeset's entry, graph included, with the bit the tip gave
        // the file unless the changeset changed it itself.
        next = *c.new_;
        if (!next.link) next.exec = exec;
      } else if (theirs && m == *theirs) {
        next = tip_with_own_mode(c, *cur);
      } else {
        next.blob = TROV_TRY(store_.put_blob(m));
        next.link = link;
        next.exec = link ? false : exec;
      }
      if (cur && same_file(next, *cur)) return {};
      push(with_entries(c, cur, next));
      return {};
    }

    conflict(c.path, outcome.message);
    // A conflict may come without content; the path then ends up with no entry, and the conflict
    // record is what tells of it.
    if (!outcome.content) {
      push(with_entries(c, cur, std::nullopt));
      return {};
    }
    FileRef next;
    next.blob = TROV_TRY(store_.put_blob(*outcome.content));
    next.link = link;
    next.exec = link ? false : exec;
    push(with_entries(c, cur, next));
    return {};
  }

  void push(FileChange c) { out_.changes.push_back(std::move(c)); }
  void conflict(const std::string& path, std::string reason) {
    out_.conflicts.push_back(Conflict{path, std::move(reason), {}});
  }
  void append(const std::vector<Conflict>& cs) { out_.conflicts.insert(out_.conflicts.end(), cs.begin(), cs.end()); }

  const Store& store_;
  const EntryLookup& tip_;
  const MergeLabels& labels_;
  RebaseMemo* memo_ = nullptr;
  RebaseResult out_;
};

}  // namespace

CoreResult<RebaseResult> rebase_changes(const Store& store, const std::vector<FileChange>& changes,
                                        const EntryLookup& tip, const MergeLabels& labels, RebaseMemo* memo) {
  if (changes.empty()) return RebaseResult{};
  Rebase r(store, tip, labels, memo);
  return r.run(changes);
}

CoreResult<std::vector<Conflict>> rebase_onto_entries(const Store& store, std::map<std::string, FileRef>& files,
                                                      const std::vector<FileChange>& changes,
                                                      const MergeLabels& labels, RebaseMemo* memo) {
  const std::map<std::string, FileRef> tip = files;
  EntryLookup lookup = [&tip](const std::string& path) -> CoreResult<std::optional<FileRef>> {
    auto it = tip.find(path);
    if (it == tip.end()) return std::optional<FileRef>{};
    return std::optional<FileRef>(it->second);
  };
  // The map is changed only after the whole rebase succeeded. This keeps it intact on error and
  // lets both halves of a rename see the entries from before any change was applied.
  RebaseResult r = TROV_TRY(rebase_changes(store, changes, lookup, labels, memo));
  for (FileChange& c : r.changes) {
    if (!c.new_) {
      files.erase(c.path);
    } else {
      files.insert_or_assign(c.path, *c.new_);
    }
  }
  return std::move(r.conflicts);
}

// Folds the sets in order, path by path. If one set takes a file from v1 to v2 and the next from
// v1 to v3, the second is rebased onto v2, and the composed change runs from v1 to the merged
// result.
CoreResult<RebaseResult> compose_changes(const Store& store, const std::vector<LabeledChanges>& sets) {
  std::map<std::string, FileChange> composed;
  std::vector<Conflict> conflicts;
  for (const LabeledChanges& set : sets) {
    const MergeLabels labels{set.label, "tip", "other changeset"};
    for (const FileChange& q : set.changes) {
      auto it = composed.find(q.path);
      if (it == composed.end()) {
        composed.emplace(q.path, q);
        continue;
      }
      FileChange& e = it->second;
      const std::optional<FileRef> e_new = e.new_;
      // The lookup answers with the composed entry for whatever path it is asked, which suits a
      // list of one change. Rename halves are therefore composed separately, each under its own
      // path.
      EntryLookup lookup = [e_new](const std::string&) -> CoreResult<std::optional<FileRef>> { return e_new; };
      RebaseResult r = TROV_TRY(rebase_changes(store, {q}, lookup, labels));
      // On a conflict the earlier composition stays as it was and the later change is left out, so
      // no conflict-marked content enters the result.
      if (!r.conflicts.empty()) {
        conflicts.insert(conflicts.end(), r.conflicts.begin(), r.conflicts.end());
        continue;
      }
      FileChange next;
      next.path = q.path;
      // The base of the first change is kept, so that the composed change spans all the sets.
      next.old = e.old;
      next.new_ = r.changes.empty() ? e.new_ : r.changes.front().new_;
      next.renamed_from = q.renamed_from;
      next.ops = e.ops;
      // Ops are joined without repeats, in first-seen order: {x, y} followed by {y, z} gives {x,
      // y, z}.
      for (const Hash& id : q.ops)
        if (std::find(next.ops.begin(), next.ops.end(), id) == next.ops.end()) next.ops.push_back(id);
      e = std::move(next);
    }
  }
  RebaseResult out;
  for (auto& [path, c] : composed) out.changes.push_back(std::move(c));
  out.conflicts = std::move(conflicts);
  return out;
}

}  // namespace trov::changeset
