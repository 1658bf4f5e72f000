/*
 * Maps the JSON keys of a release description and of its assets to struct members, one static
 * table per record.
 */
#include "lib/api/release.h"

#include "core/json_record.h"

namespace trov {

using namespace json;

const RecordDesc& json_record(std::type_identity<ReleaseAsset>) {
  static const RecordDesc d = record("ReleaseAsset", {
      field<&ReleaseAsset::target>("target"),
      field<&ReleaseAsset::file>("file"),
      field<&ReleaseAsset::sha256>("sha256"),
      field<&ReleaseAsset::size>("size"),
  });
  return d;
}

// Only assets has Default; the version, the publishing time and an asset's own keys have no flag.
const RecordDesc& json_record(std::type_identity<Release>) {
  static const RecordDesc d = record("Release", {
      field<&Release::version>("version"),
      field<&Release::published_at>("published_at"),
      field<&Release::assets>("assets", Default),
  });
  return d;
}

}  // namespace trov
