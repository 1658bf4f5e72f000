/*
 * Builds the JSON tables for topics: the full TopicInfo, the short records nested in it, and the
 * bodies that start or change a topic. Nested records have tables of their own, picked by the
 * std::type_identity tag, so each shape is described once. Default marks keys that input may leave
 * out, and the Omit policies concern values left out of output. Each table is a static built on
 * first use and returned by reference.
 */
#include "api/topic.h"

#include "api/state_text.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

// state is a plain string in this record, unlike the enum in TaskChangeset, so its entry names
// ChangesetStateText as the converter. The omit policy follows the member type: OmitNone for the
// optional after, OmitEmpty for the two lists.
const RecordDesc& json_record(std::type_identity<ChangesetRef>) {
  static const RecordDesc d = record("ChangesetRef", {
      field<&ChangesetRef::id>("id"),
      field<&ChangesetRef::title>("title"),
      field<&ChangesetRef::state, ChangesetStateText>("state"),
      field<&ChangesetRef::owner>("owner"),
      field<&ChangesetRef::version>("version", Default),
      field<&ChangesetRef::after>("after", Default, OmitNone),
      field<&ChangesetRef::conflicts_with>("conflicts_with", Default, OmitEmpty),
      field<&ChangesetRef::blocked_by>("blocked_by", Default, OmitEmpty),
  });
  return d;
}

// Holds no further topics, so two topics that name each other do not nest without end.
const RecordDesc& json_record(std::type_identity<TopicDep>) {
  static const RecordDesc d = record("TopicDep", {
      field<&TopicDep::id>("id"),
      field<&TopicDep::name>("name"),
      field<&TopicDep::in_flight>("in_flight"),
  });
  return d;
}

// Both keys are needed: an attestation number is given together with its changeset.
const RecordDesc& json_record(std::type_identity<TopicCheckRef>) {
  static const RecordDesc d = record("TopicCheckRef", {
      field<&TopicCheckRef::changeset>("changeset"),
      field<&TopicCheckRef::attestation>("attestation"),
  });
  return d;
}

// Pins a changeset at one version, so the check that lists it speaks of that version and not of
// later ones.
const RecordDesc& json_record(std::type_identity<TopicVersion>) {
  static const RecordDesc d = record("TopicVersion", {
      field<&TopicVersion::id>("id"),
      field<&TopicVersion::version>("version"),
  });
  return d;
}

// Arguments of field are positional, so the title entry must spell out Required and Always before
// it can pass "note". details_bytes is a number that OmitZero drops at 0.
const RecordDesc& json_record(std::type_identity<TopicCheck>) {
  static const RecordDesc d = record("TopicCheck", {
      field<&TopicCheck::kind>("kind"),
      field<&TopicCheck::passed>("passed"),
      field<&TopicCheck::title>("title", Required, Always, "note"),
      field<&TopicCheck::details_bytes>("details_bytes", Default, OmitZero),
      field<&TopicCheck::attestation>("attestation", Default),
      field<&TopicCheck::user>("user"),
      field<&TopicCheck::persona>("persona"),
      field<&TopicCheck::created_at>("created_at"),
      field<&TopicCheck::signed_by>("signed_by", Default),
      field<&TopicCheck::changesets>("changesets"),
      field<&TopicCheck::current>("current"),
  });
  return d;
}

// Here after is a list of TopicDep records; in SetTopic the same key is a list of strings, so the
// two are not interchangeable.
const RecordDesc& json_record(std::type_identity<TopicInfo>) {
  static const RecordDesc d = record("TopicInfo", {
      field<&TopicInfo::id>("id"),
      field<&TopicInfo::name>("name"),
      field<&TopicInfo::description>("description", Default),
      field<&TopicInfo::land_together>("land_together", Default),
      field<&TopicInfo::changesets>("changesets", Default),
      field<&TopicInfo::after>("after", Default),
      field<&TopicInfo::before>("before", Default),
      field<&TopicInfo::checks>("checks", Default),
  });
  return d;
}

// land_together is an optional bool, which keeps a body that leaves it out apart from one that
// says false.
const RecordDesc& json_record(std::type_identity<NewTopic>) {
  static const RecordDesc d = record("NewTopic", {
      field<&NewTopic::name>("name"),
      field<&NewTopic::description>("description", Default),
      field<&NewTopic::land_together>("land_together", Default),
  });
  return d;
}

// A body with just land_together set to false changes that one setting: name and description stay
// unset, and both lists stay empty, which also means no change.
const RecordDesc& json_record(std::type_identity<SetTopic>) {
  static const RecordDesc d = record("SetTopic", {
      field<&SetTopic::name>("name", Default),
      field<&SetTopic::description>("description", Default),
      field<&SetTopic::land_together>("land_together", Default),
      field<&SetTopic::after>("after", Default, OmitEmpty),
      field<&SetTopic::not_after>("not_after", Default, OmitEmpty),
  });
  return d;
}

}  // namespace trov::api
