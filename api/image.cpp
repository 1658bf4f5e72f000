/*
 * Gives the JSON field lists of an uploaded image and of the list that holds such images, each a
 * static built on the first call.
 */
#include "api/image.h"

#include "core/json_record.h"

namespace trov::api {

using namespace json;

const RecordDesc& json_record(std::type_identity<ImageInfo>) {
  static const RecordDesc d = record("ImageInfo", {
      field<&ImageInfo::hash>("hash"),
      field<&ImageInfo::url>("url"),
      field<&ImageInfo::markdown>("markdown"),
      field<&ImageInfo::content_type>("content_type"),
      field<&ImageInfo::width>("width"),
      field<&ImageInfo::height>("height"),
      field<&ImageInfo::size>("size"),
      field<&ImageInfo::created_at>("created_at"),
  });
  return d;
}

// count and bytes are stored numbers, not computed from images here, so the code that fills the
// record must keep them in step.
const RecordDesc& json_record(std::type_identity<ImageList>) {
  static const RecordDesc d = record("ImageList", {
      field<&ImageList::images>("images"),
      field<&ImageList::count>("count"),
      field<&ImageList::bytes>("bytes"),
  });
  return d;
}

}  // namespace trov::api
