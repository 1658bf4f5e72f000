/*
 * Describes the JSON bodies for git imports, bundle uploads and object-id lists. The records nest:
 * ImportGit holds ImportCommit records, each of which may hold ImportMerged records, and both
 * kinds of commit hold ImportChange records, so a field changed at the bottom shows up in several
 * request bodies. The descriptors are function-local statics, and the std::type_identity argument
 * chooses among them.
 */
#include "api/import_bodies.h"

#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

// The key is "new", but new is a C++ keyword, so the member has a trailing underscore. An unset
// value stands for a path that holds nothing after the commit.
const RecordDesc& json_record(std::type_identity<ImportChange>) {
  static const RecordDesc d = record("ImportChange", {
      field<&ImportChange::path>("path"),
      field<&ImportChange::new_>("new", Optional),
  });
  return d;
}

// parents is a single list here, where ImportCommit splits them into an optional parent and
// merge_parents, so the two types cannot share one list.
const RecordDesc& json_record(std::type_identity<ImportMerged>) {
  static const RecordDesc d = record("ImportMerged", {
      field<&ImportMerged::commit>("commit"),
      field<&ImportMerged::parents>("parents"),
      field<&ImportMerged::author>("author"),
      field<&ImportMerged::committer>("committer"),
      field<&ImportMerged::extra_hex>("extra_hex", Default),
      field<&ImportMerged::message_hex>("message_hex"),
      field<&ImportMerged::changes>("changes"),
  });
  return d;
}

// A git root commit has no parent, which the Optional flag leaves room for. The _hex members are
// plain strings, so their digits are neither decoded nor checked at this point.
const RecordDesc& json_record(std::type_identity<ImportCommit>) {
  static const RecordDesc d = record("ImportCommit", {
      field<&ImportCommit::commit>("commit"),
      field<&ImportCommit::parent>("parent", Optional),
      field<&ImportCommit::author>("author"),
      field<&ImportCommit::committer>("committer"),
      field<&ImportCommit::extra_hex>("extra_hex", Default),
      field<&ImportCommit::message_hex>("message_hex"),
      field<&ImportCommit::changes>("changes"),
      field<&ImportCommit::merge_parents>("merge_parents", Default, OmitEmpty),
      field<&ImportCommit::merged>("merged", Default, OmitEmpty),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ImportGit>) {
  static const RecordDesc d = record("ImportGit", {
      field<&ImportGit::commits>("commits"),
      field<&ImportGit::graft>("graft", Default),
  });
  return d;
}

// commit is a whole ImportCommit here, while the member of the same name in ImportSubtree and
// BundleStart's neighbours is text.
const RecordDesc& json_record(std::type_identity<ImportShallow>) {
  static const RecordDesc d = record("ImportShallow", {
      field<&ImportShallow::commit>("commit"),
      field<&ImportShallow::total>("total"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<ImportSubtree>) {
  static const RecordDesc d = record("ImportSubtree", {
      field<&ImportSubtree::commit>("commit"),
      field<&ImportSubtree::url>("url"),
      field<&ImportSubtree::into>("into"),
      field<&ImportSubtree::author>("author"),
      field<&ImportSubtree::committer>("committer"),
      field<&ImportSubtree::message_hex>("message_hex"),
      field<&ImportSubtree::changes>("changes"),
  });
  return d;
}

// sha256 is described as ordinary text, so its length and digits have to be checked by the code
// that takes the body.
const RecordDesc& json_record(std::type_identity<BundleStart>) {
  static const RecordDesc d = record("BundleStart", {
      field<&BundleStart::size>("size"),
      field<&BundleStart::sha256>("sha256"),
      field<&BundleStart::ref_name>("ref_name"),
      field<&BundleStart::head>("head"),
  });
  return d;
}

const RecordDesc& json_record(std::type_identity<HashList>) {
  static const RecordDesc d = record("HashList", {
      field<&HashList::hashes>("hashes"),
  });
  return d;
}

// Has the same shape as HashList but is a type of its own, so a field added to one does not alter
// the other.
const RecordDesc& json_record(std::type_identity<EncodingMapRequest>) {
  static const RecordDesc d = record("EncodingMapRequest", {
      field<&EncodingMapRequest::hashes>("hashes"),
  });
  return d;
}

}  // namespace trov::api
