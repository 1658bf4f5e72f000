// Project addresses and names, as `trov checkout` takes them.

#include "fuzz/fuzz.h"
#include "lib/project_address.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  auto address = checkout::parse_project_address(in);
  (void)checkout::valid_project_name(in);
  if (!address || !*address) return 0;
  const checkout::ProjectAddress& found = **address;
  FUZZ_CHECK(checkout::valid_project_name(found.project));
  // The web UI's address of what was found names the same project.
  std::string segment = found.project;
  if (size_t slash = segment.find('/'); slash != std::string::npos) segment.replace(slash, 1, "%2F");
  auto again = checkout::parse_project_address(found.server + "/projects/" + segment);
  FUZZ_CHECK(again.has_value() && *again && **again == found);
  return 0;
}
