/*
 * Describes the JSON form of a bundle upload's state and of a subtree import's answer. Each
 * descriptor is a static built on the first call, and std::type_identity picks the overload at
 * compile time.
 */
#include "api/git_import.h"

#include "api/pair_codec.h"
#include "core/file_change_json.h"
#include "core/json_record.h"

namespace trov::api {

using namespace json;

// The first four fields carry no flag and the rest are Default. Only error adds OmitEmpty, so that
// flag does not touch the counters, for instance a merged of 0.
const RecordDesc& json_record(std::type_identity<BundleImport>) {
  static const RecordDesc d = record("BundleImport", {
      field<&BundleImport::id>("id"),
      field<&BundleImport::size>("size"),
      field<&BundleImport::received>("received"),
      field<&BundleImport::state>("state"),
      field<&BundleImport::stage>("stage", Default),
      field<&BundleImport::done>("done", Default),
      field<&BundleImport::total>("total", Default),
      field<&BundleImport::merged>("merged", Default),
      field<&BundleImport::skipped_submodules>("skipped_submodules", Default),
      field<&BundleImport::seq>("seq", Default),
      field<&BundleImport::error>("error", Default, OmitEmpty),
  });
  return d;
}

// tree is a Hash while commit is a plain std::string, so the type of commit puts no limit on its
// text.
const RecordDesc& json_record(std::type_identity<ImportSubtreeResult>) {
  static const RecordDesc d = record("ImportSubtreeResult", {
      field<&ImportSubtreeResult::seq>("seq"),
      field<&ImportSubtreeResult::tree>("tree"),
      field<&ImportSubtreeResult::commit>("commit"),
      field<&ImportSubtreeResult::url>("url"),
      field<&ImportSubtreeResult::into>("into"),
      field<&ImportSubtreeResult::files>("files"),
      field<&ImportSubtreeResult::already>("already", Default, OmitEmpty),
  });
  return d;
}

}  // namespace trov::api
