/*
 * Describes the changeset records the client reads and the body that updates a changeset.
 * `ChangesetInfo` nests `Attestation` records, and other answers embed `ChangesetInfo` and
 * `RevisionAttestation` in turn, so an edit to one table can change several answers. The third
 * argument of a field, such as `OmitNone`, `OmitEmpty` or `OmitZero`, names the value for which
 * the key is left out; it is chosen to suit the member's type.
 */
#include "api/changeset.h"

#include "core/file_change_json.h"
#include "api/state_text.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

// Here `title` and `note` are two separate members, unlike in `AddAttestation`, where `note` is
// another name for `title`. `details_bytes` and `details_sha256` describe the details text without
// carrying it: with a size of 0 and no hash, both are marked to be left out. `AttestationText` is
// the record that holds the text itself.
const RecordDesc& json_record(std::type_identity<Attestation>) {
  static const RecordDesc d = record("Attestation", {
      field<&Attestation::id>("id", Default),
      field<&Attestation::kind>("kind"),
      field<&Attestation::passed>("passed"),
      field<&Attestation::title>("title", Default),
      field<&Attestation::note>("note", Default),
      field<&Attestation::details_bytes>("details_bytes", Default, OmitZero),
      field<&Attestation::details_sha256>("details_sha256", Default, OmitNone),
      field<&Attestation::version>("version"),
      field<&Attestation::user>("user"),
      field<&Attestation::persona>("persona"),
      field<&Attestation::created_at>("created_at"),
      field<&Attestation::signed_by>("signed_by", Default),
      field<&Attestation::topic>("topic", Default, OmitNone),
  });
  return d;
}

// `state` is held as a string but is the one field here with a second template argument,
// `ChangesetStateText`, so it does not go through the plain string handling of its neighbours.
// `changes` is an optional vector: none means the changes were not given, while an empty vector
// means a list with nothing in it. `conflicts` holds `Conflict` records, whereas `conflicts_with`
// holds only changeset ids.
const RecordDesc& json_record(std::type_identity<ChangesetInfo>) {
  static const RecordDesc d = record("ChangesetInfo", {
      field<&ChangesetInfo::id>("id"),
      field<&ChangesetInfo::owner>("owner"),
      field<&ChangesetInfo::title>("title"),
      field<&ChangesetInfo::description>("description"),
      field<&ChangesetInfo::topic>("topic", Optional),
      field<&ChangesetInfo::topic_id>("topic_id", Default),
      field<&ChangesetInfo::namespace_>("namespace"),
      field<&ChangesetInfo::shared>("shared"),
      field<&ChangesetInfo::state, ChangesetStateText>("state"),
      field<&ChangesetInfo::version>("version"),
      field<&ChangesetInfo::base_seq>("base_seq"),
      field<&ChangesetInfo::conflicts>("conflicts"),
      field<&ChangesetInfo::created_at>("created_at"),
      field<&ChangesetInfo::updated_at>("updated_at"),
      field<&ChangesetInfo::landed_seq>("landed_seq", Optional),
      field<&ChangesetInfo::persona>("persona"),
      field<&ChangesetInfo::files>("files"),
      field<&ChangesetInfo::conflicts_with>("conflicts_with", Default),
      field<&ChangesetInfo::blocked_by>("blocked_by", Default, OmitEmpty),
      field<&ChangesetInfo::attestations>("attestations", Default),
      field<&ChangesetInfo::changes>("changes", Default, OmitNone),
      field<&ChangesetInfo::after>("after", Default),
      field<&ChangesetInfo::version_hash>("version_hash", Default),
      field<&ChangesetInfo::queued>("queued", Default),
      field<&ChangesetInfo::draft>("draft", Default),
      field<&ChangesetInfo::stack>("stack", Default, OmitEmpty),
      field<&ChangesetInfo::topic_description>("topic_description", Default, OmitEmpty),
  });
  return d;
}

// `namespace` is marked `Default` here but has no mode in `ChangesetInfo`, and `changes` is a
// plain vector, so this record cannot show the difference between no list and an empty one.
const RecordDesc& json_record(std::type_identity<VersionInfo>) {
  static const RecordDesc d = record("VersionInfo", {
      field<&VersionInfo::version>("version"),
      field<&VersionInfo::base_seq>("base_seq"),
      field<&VersionInfo::namespace_>("namespace", Default),
      field<&VersionInfo::user>("user"),
      field<&VersionInfo::persona>("persona"),
      field<&VersionInfo::created_at>("created_at"),
      field<&VersionInfo::changes>("changes"),
      field<&VersionInfo::note>("note", Default),
  });
  return d;
}

// `ProjectionInfo::record` is a hash member; the qualified name keeps it apart from the `record`
// function that builds the table. `stale_seq` is optional, so a projection that is not stale is
// distinct from one stale at revision 0.
const RecordDesc& json_record(std::type_identity<ProjectionInfo>) {
  static const RecordDesc d = record("ProjectionInfo", {
      field<&ProjectionInfo::version>("version"),
      field<&ProjectionInfo::at_seq>("at_seq"),
      field<&ProjectionInfo::tip_seq>("tip_seq"),
      field<&ProjectionInfo::record>("record"),
      field<&ProjectionInfo::conflicted>("conflicted"),
      field<&ProjectionInfo::stale_seq>("stale_seq", Default, OmitNone),
      field<&ProjectionInfo::created_at>("created_at"),
  });
  return d;
}

// No field has a mode, and `details_sha256` is a plain hash, not an optional one as in
// `Attestation`.
const RecordDesc& json_record(std::type_identity<AttestationText>) {
  static const RecordDesc d = record("AttestationText", {
      field<&AttestationText::id>("id"),
      field<&AttestationText::kind>("kind"),
      field<&AttestationText::passed>("passed"),
      field<&AttestationText::title>("title"),
      field<&AttestationText::details>("details"),
      field<&AttestationText::details_sha256>("details_sha256"),
  });
  return d;
}

// `verified` and `covers_text` are left out on purpose, being the client's own findings. They
// still count in the defaulted `operator==`, so two records read from the same JSON compare
// unequal once only one of them has had `verified` set. Unlike `Attestation`, this record carries
// the `signature` as well as `signed_by`.
const RecordDesc& json_record(std::type_identity<RevisionAttestation>) {
  static const RecordDesc d = record("RevisionAttestation", {
      field<&RevisionAttestation::id>("id"),
      field<&RevisionAttestation::seq>("seq"),
      field<&RevisionAttestation::kind>("kind"),
      field<&RevisionAttestation::passed>("passed"),
      field<&RevisionAttestation::title>("title", Default),
      field<&RevisionAttestation::note>("note", Default),
      field<&RevisionAttestation::details_bytes>("details_bytes", Default, OmitZero),
      field<&RevisionAttestation::details_sha256>("details_sha256", Default, OmitNone),
      field<&RevisionAttestation::user>("user"),
      field<&RevisionAttestation::persona>("persona"),
      field<&RevisionAttestation::created_at>("created_at"),
      field<&RevisionAttestation::signed_by>("signed_by", Default),
      field<&RevisionAttestation::signature>("signature", Default),
  });
  return d;
}

// The optional members separate "leave alone" from "set to empty": an unset `title` is not the
// same as an empty one, and `draft` has three states, unset, false and true. `history` is a plain
// flag, so unset and false are the same there.
const RecordDesc& json_record(std::type_identity<UpdateChangeset>) {
  static const RecordDesc d = record("UpdateChangeset", {
      field<&UpdateChangeset::title>("title", Optional),
      field<&UpdateChangeset::description>("description", Optional),
      field<&UpdateChangeset::topic>("topic", Optional),
      field<&UpdateChangeset::namespace_>("namespace", Optional),
      field<&UpdateChangeset::history>("history", Default),
      field<&UpdateChangeset::draft>("draft", Default, OmitNone),
      field<&UpdateChangeset::stack>("stack", Default, OmitNone),
  });
  return d;
}

}  // namespace trov::api
