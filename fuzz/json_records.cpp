// JSON records read from outside: the object formats' JSON forms, the
// client's files and the server's answers. The first byte picks the record.

#include "core/file_change_json.h"
#include "core/graph_json.h"
#include "core/tree.h"
#include "fuzz/fuzz.h"
#include "api/changeset.h"
#include "api/image.h"
#include "api/topic.h"
#include "lib/local/changesets.h"
#include "lib/local_files.h"
#include "api/shared_records.h"
#include "lib/work/signing.h"

using namespace trov;

namespace {

using Reader = void (*)(BytesView);

// The position in this table is the selector value, and the seed writer has those numbers written
// out: LocalChangeset is entry 9 and ApiError entry 11, matching its picked() calls. A reader
// inserted in the middle shifts the later ones, so existing inputs would be read as other records;
// adding at the end keeps their meaning.
constexpr Reader readers[] = {
    fuzz::json_round_trip<FileChange>,
    fuzz::json_round_trip<Conflict>,
    fuzz::json_round_trip<Change>,
    fuzz::json_round_trip<Graph>,
    fuzz::json_round_trip<Tree>,
    fuzz::json_round_trip<local_files::Config>,
    fuzz::json_round_trip<local_files::Snap>,
    fuzz::json_round_trip<local_files::DeviceAuth>,
    fuzz::json_round_trip<local_files::TokenResponse>,
    fuzz::json_round_trip<local::LocalChangeset>,
    fuzz::json_round_trip<project_move::ProjectMove>,
    fuzz::json_round_trip<records::ApiError>,
    fuzz::json_round_trip<records::EventInfo>,
    fuzz::json_round_trip<api::ChangesetInfo>,
    fuzz::json_round_trip<api::VersionInfo>,
    fuzz::json_round_trip<api::TopicInfo>,
    fuzz::json_round_trip<api::ImageList>,
    fuzz::json_round_trip<records::LandedRef>,
    fuzz::json_round_trip<records::GitOrigin>,
    fuzz::json_round_trip<local_files::Discovery>,
    fuzz::json_round_trip<local_files::ServerEntry>,
    fuzz::json_round_trip<local_files::Entry>,
    fuzz::json_round_trip<api::Attestation>,
    fuzz::json_round_trip<api::ProjectionInfo>,
    fuzz::json_round_trip<api::UpdateChangeset>,
    fuzz::json_round_trip<api::RevisionAttestation>,
    fuzz::json_round_trip<api::AttestationText>,
    fuzz::json_round_trip<api::NewTopic>,
    fuzz::json_round_trip<api::SetTopic>,
    fuzz::json_round_trip<api::TopicCheck>,
    fuzz::json_round_trip<api::TopicVersion>,
    fuzz::json_round_trip<api::TopicDep>,
    fuzz::json_round_trip<api::ImageInfo>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  // The table's own size is passed as the number of choices, so a new reader can be picked without
  // a change here.
  size_t which = fuzz::pick(in, std::size(readers));
  // The bound is tested before the call because an index past the end would call through memory
  // outside the table. A selector out of range just ends the run with nothing read.
  if (which < std::size(readers)) readers[which](in);
  return 0;
}
