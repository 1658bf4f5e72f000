/*
 * Describes the answers for a tree at a revision and for the difference between two revisions. No
 * key in either table has a mode argument.
 */
#include "api/content.h"

#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

const RecordDesc& json_record(std::type_identity<TreeListing>) {
  static const RecordDesc d = record("TreeListing", {
      field<&TreeListing::seq>("seq"),
      field<&TreeListing::tree>("tree"),
      field<&TreeListing::files>("files"),
  });
  return d;
}

// `from` and `to` are 64-bit revision numbers, not the 32-bit changeset versions that `Interdiff`
// has under the same keys.
const RecordDesc& json_record(std::type_identity<TreeDiff>) {
  static const RecordDesc d = record("TreeDiff", {
      field<&TreeDiff::from>("from"),
      field<&TreeDiff::to>("to"),
      field<&TreeDiff::tree>("tree"),
      field<&TreeDiff::changes>("changes"),
  });
  return d;
}

}  // namespace trov::api
