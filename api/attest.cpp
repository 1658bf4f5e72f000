/*
 * Describes two answers for JSON: the checks of a mainline revision and a signing key. The
 * attestations inside the first are `RevisionAttestation` records, whose table is in
 * api/changeset.cpp, so a change there also alters this answer.
 */
#include "api/attest.h"

#include "api/pair_codec.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

const RecordDesc& json_record(std::type_identity<RevisionChecks>) {
  static const RecordDesc d = record("RevisionChecks", {
      field<&RevisionChecks::seq>("seq"),
      field<&RevisionChecks::tree>("tree"),
      field<&RevisionChecks::attestations>("attestations"),
      field<&RevisionChecks::moved>("moved", Default),
  });
  return d;
}

// `persona` is the one key marked `Default` here, and its member is optional, so a key without a
// persona differs from one whose persona is empty.
const RecordDesc& json_record(std::type_identity<KeyInfo>) {
  static const RecordDesc d = record("KeyInfo", {
      field<&KeyInfo::id>("id"),
      field<&KeyInfo::fingerprint>("fingerprint"),
      field<&KeyInfo::algorithm>("algorithm"),
      field<&KeyInfo::label>("label"),
      field<&KeyInfo::persona>("persona", Default),
      field<&KeyInfo::created_at>("created_at"),
  });
  return d;
}

}  // namespace trov::api
