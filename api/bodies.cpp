/*
 * Describes the bodies that submit and attest changesets and that queue, reset or unland. Members
 * and keys are paired by hand in these tables, so a member added to a struct does not reach the
 * JSON until a `field` entry names it.
 */
#include "api/bodies.h"

#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

// `Optional` and `Default` both appear on `std::optional` members, as with `parent_version` and
// `after`, so the member's type does not decide the mode; copy it from the right neighbour with
// care. The member is `namespace_` because `namespace` is a C++ keyword, while the key keeps the
// plain word.
const RecordDesc& json_record(std::type_identity<SubmitChangeset>) {
  static const RecordDesc d = record("SubmitChangeset", {
      field<&SubmitChangeset::parent_version>("parent_version", Optional),
      field<&SubmitChangeset::base_seq>("base_seq"),
      field<&SubmitChangeset::title>("title"),
      field<&SubmitChangeset::description>("description", Default),
      field<&SubmitChangeset::topic>("topic", Optional),
      field<&SubmitChangeset::namespace_>("namespace", Optional),
      field<&SubmitChangeset::changes>("changes"),
      field<&SubmitChangeset::force>("force", Default),
      field<&SubmitChangeset::after>("after", Default),
      field<&SubmitChangeset::draft>("draft", Default, OmitNone),
      field<&SubmitChangeset::note>("note", Default, OmitEmpty),
  });
  return d;
}

// `Always` is spelled out for `title` because the arguments are positional and the second name,
// `note`, comes after it. An unset `version` stays distinct from version 0.
const RecordDesc& json_record(std::type_identity<AddAttestation>) {
  static const RecordDesc d = record("AddAttestation", {
      field<&AddAttestation::kind>("kind"),
      field<&AddAttestation::passed>("passed"),
      field<&AddAttestation::title>("title", Default, Always, "note"),
      field<&AddAttestation::details>("details", Default, OmitEmpty),
      field<&AddAttestation::version>("version", Default),
      field<&AddAttestation::signature>("signature", Default),
  });
  return d;
}

// Takes the keys of `AddAttestation` except `version`, since a revision has no changeset versions
// to choose from.
const RecordDesc& json_record(std::type_identity<AddRevisionAttestation>) {
  static const RecordDesc d = record("AddRevisionAttestation", {
      field<&AddRevisionAttestation::kind>("kind"),
      field<&AddRevisionAttestation::passed>("passed"),
      field<&AddRevisionAttestation::title>("title", Default, Always, "note"),
      field<&AddRevisionAttestation::details>("details", Default, OmitEmpty),
      field<&AddRevisionAttestation::signature>("signature", Default),
  });
  return d;
}

// The signature sits on this element, so one topic attestation can carry a different signature for
// each changeset it lists.
const RecordDesc& json_record(std::type_identity<TopicAttestVersion>) {
  static const RecordDesc d = record("TopicAttestVersion", {
      field<&TopicAttestVersion::id>("id"),
      field<&TopicAttestVersion::version>("version"),
      field<&TopicAttestVersion::signature>("signature", Default),
  });
  return d;
}

// There is no signature key at this level; signatures travel inside the `changesets` entries.
const RecordDesc& json_record(std::type_identity<AddTopicAttestation>) {
  static const RecordDesc d = record("AddTopicAttestation", {
      field<&AddTopicAttestation::kind>("kind"),
      field<&AddTopicAttestation::passed>("passed"),
      field<&AddTopicAttestation::title>("title", Default, Always, "note"),
      field<&AddTopicAttestation::details>("details", Default, OmitEmpty),
      field<&AddTopicAttestation::changesets>("changesets"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<QueueRequest>) {
  static const RecordDesc d = record("QueueRequest", {field<&QueueRequest::queued>("queued")});
  return d;
}

// `expect_tip` is optional, so an expected tip of 0 is different from giving no expectation.
// `dry_run` starts false, so a body built in C++ without setting it asks for the real reset.
const RecordDesc& json_record(std::type_identity<ResetRequest>) {
  static const RecordDesc d = record("ResetRequest", {
      field<&ResetRequest::target>("target"),
      field<&ResetRequest::expect_tip>("expect_tip", Default),
      field<&ResetRequest::dry_run>("dry_run", Default),
      field<&ResetRequest::reason>("reason", Default),
  });
  return d;
}

// Shares `expect_tip`, `dry_run` and `reason` with `ResetRequest`, but names its subject as a list
// of strings instead of one target number.
const RecordDesc& json_record(std::type_identity<UnlandRequest>) {
  static const RecordDesc d = record("UnlandRequest", {
      field<&UnlandRequest::lands>("lands"),
      field<&UnlandRequest::expect_tip>("expect_tip", Default),
      field<&UnlandRequest::dry_run>("dry_run", Default),
      field<&UnlandRequest::reason>("reason", Default),
  });
  return d;
}

}  // namespace trov::api
