#pragma once

// Getting what a worktree operation needs from the server into the local
// store: objects by id (each checked against its id before it is stored),
// the blobs of a tree listing or of a diff, the objects that file changes
// and their graphs need, and changeset records in batches.

#include <string_view>
#include <vector>

#include "core/file_change.h"
#include "core/hash.h"
#include "core/uuid.h"
#include "lib/client.h"
#include "lib/error.h"
#include "api/shared_records.h"

namespace trov::local {
class LocalStore;
}

namespace trov::fetch {

// Fetches the ids the store lacks in one request and stores them; fails with
// "server did not return {} object(s), e.g. {}" when some are still missing.
client::Result<void> fetch_missing(client::Client& client, const local::LocalStore& store, std::string_view project,
                                   const std::vector<Hash>& ids);
// The blobs of a listing's files that the store lacks.
client::Result<void> fetch_listing_objects(client::Client& client, const local::LocalStore& store,
                                           std::string_view project, const std::vector<records::FileEntry>& files);
// The blobs of the changes' new sides that the store lacks.
client::Result<void> fetch_diff_objects(client::Client& client, const local::LocalStore& store,
                                        std::string_view project, const std::vector<FileChange>& changes);
// The blobs of both sides of the changes, their graphs and ops.
std::vector<Hash> change_object_ids(const std::vector<FileChange>& changes);

// In two rounds, what file references and change ids need that the store
// lacks: the objects they name, then what those name (graph changes and
// delta bases, the blobs of genesis changes). Best effort: whatever the
// server does not give is left for the operations that need it to report.
void fetch_needed_objects(client::Client* client, const local::LocalStore& store, std::string_view project,
                          const std::vector<FileRef>& files, const std::vector<Hash>& changes);

// The server's records, with their changes, of these changesets; those it
// does not return (not visible to the user) are absent from the result.
client::Result<std::vector<client::ChangesetInfo>> fetch_changesets(client::Client& client, std::string_view project,
                                                                    const std::vector<Uuid>& ids);

}  // namespace trov::fetch
