#pragma once

// Request bodies of git import and object transfer: converted commits,
// shallow and subtree imports, bundle uploads and object-id lists.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api/enums.h"
#include "core/file_change.h"
#include "core/hash.h"
#include "core/uuid.h"

namespace trov::json {
struct RecordDesc;
}

namespace trov::api {

// One path of an imported commit with what it holds after the commit.
struct ImportChange {
  std::string path;
  std::optional<FileRef> new_;
  bool operator==(const ImportChange&) const = default;
};

// A git commit carried in the `merged` list of an `ImportCommit`.
struct ImportMerged {
  std::string commit;
  std::vector<std::string> parents;
  std::string author;
  std::string committer;
  std::string extra_hex;
  std::string message_hex;
  std::vector<ImportChange> changes;
  bool operator==(const ImportMerged&) const = default;
};

// One git commit, converted by the client.
struct ImportCommit {
  std::string commit;
  std::optional<std::string> parent;
  std::string author;
  std::string committer;
  std::string extra_hex;
  std::string message_hex;
  std::vector<ImportChange> changes;
  std::vector<std::string> merge_parents;
  std::vector<ImportMerged> merged;
  bool operator==(const ImportCommit&) const = default;
};

// A batch of converted commits. Read by POST
// /api/v1/projects/{project}/import/git.
struct ImportGit {
  std::vector<ImportCommit> commits;
  bool graft = false;
  bool operator==(const ImportGit&) const = default;
};

// One converted commit with a total count. Read by POST
// /api/v1/projects/{project}/import/git/shallow.
struct ImportShallow {
  ImportCommit commit;
  uint64_t total = 0;
  bool operator==(const ImportShallow&) const = default;
};

// One git commit to import under a directory of the project. Read by POST
// /api/v1/projects/{project}/import/subtree.
struct ImportSubtree {
  std::string commit;
  std::string url;
  std::string into;
  std::string author;
  std::string committer;
  std::string message_hex;
  std::vector<ImportChange> changes;
  bool operator==(const ImportSubtree&) const = default;
};

// Announces a git bundle that the client will upload in parts. Read by POST
// /api/v1/projects/{project}/import/git/bundle.
struct BundleStart {
  uint64_t size = 0;
  std::string sha256;  // the bundle file's SHA-256, 64 lowercase hex digits
  std::string ref_name;
  std::string head;
  bool operator==(const BundleStart&) const = default;
};

// A list of object ids. Read by POST
// /api/v1/projects/{project}/objects/missing (which of them the server lacks)
// and POST `/api/v1/projects/{project}/objects/fetch` (send them).
struct HashList {
  std::vector<Hash> hashes;
  bool operator==(const HashList&) const = default;
};

// A list of object ids for which the client asks the encoding map. Read by
// POST /api/v1/projects/{project}/encoding/map.
struct EncodingMapRequest {
  std::vector<Hash> hashes;
  bool operator==(const EncodingMapRequest&) const = default;
};

const json::RecordDesc& json_record(std::type_identity<ImportChange>);
const json::RecordDesc& json_record(std::type_identity<ImportMerged>);
const json::RecordDesc& json_record(std::type_identity<ImportCommit>);
const json::RecordDesc& json_record(std::type_identity<ImportGit>);
const json::RecordDesc& json_record(std::type_identity<ImportShallow>);
const json::RecordDesc& json_record(std::type_identity<ImportSubtree>);
const json::RecordDesc& json_record(std::type_identity<BundleStart>);
const json::RecordDesc& json_record(std::type_identity<HashList>);
const json::RecordDesc& json_record(std::type_identity<EncodingMapRequest>);

}  // namespace trov::api
