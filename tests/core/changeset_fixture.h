#pragma once

// Files, recordings and tips over a memory store, for the rebase and
// recording tests.

#include <gtest/gtest.h>

#include <string>

#include "core/changeset.h"
#include "core/graph_rebase.h"
#include "core/record_graphs.h"
#include "core/store.h"

namespace trov::changeset_fixture {

inline const MergeLabels LABELS{"changeset", "base", "tip"};

struct Repo {
  MemoryStore store;

  FileRef file(BytesView content, bool exec = false, bool link = false) {
    return FileRef{*store.put_blob(content), exec, link, {}};
  }
  Bytes content(const FileRef& f) {
    auto b = store.get_blob(f.blob);
    EXPECT_TRUE(b.has_value());
    return b ? *b : Bytes();
  }
  // The change of `path` from `old` to `text`, recorded as graph changes.
  FileChange record(const std::string& path, const std::optional<FileRef>& old, BytesView text,
                    std::vector<Hash> ops = {}, bool link = false) {
    std::vector<FileChange> list{{path, old, file(text, false, link), {}, std::move(ops)}};
    auto r = changeset::record_graphs(store, list);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return list[0];
  }
};

// A tip given as a file map.
inline EntryLookup tip_of(std::map<std::string, FileRef> files) {
  return [files = std::move(files)](const std::string& path) -> CoreResult<std::optional<FileRef>> {
    auto it = files.find(path);
    if (it == files.end()) return std::optional<FileRef>{};
    return std::optional<FileRef>(it->second);
  };
}

}  // namespace trov::changeset_fixture
