// SSH public-key lines and armored SSHSIG signatures. The first byte picks
// which; a signature is also verified over a fixed message.

#include "core/sshsig.h"
#include "fuzz/fuzz.h"

using namespace trov;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in = fuzz::input(data, size);
  if (fuzz::pick(in, 2) == 0) {
    auto key = object::parse_openssh_public_key(in);
    if (!key) return 0;
    auto again = object::parse_openssh_public_key(key->to_openssh_line());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->blob == key->blob && again->algorithm == key->algorithm && again->comment == key->comment);
    FUZZ_CHECK(again->fingerprint() == key->fingerprint());
    return 0;
  }
  auto sig = object::parse_ssh_signature(in);
  if (!sig) return 0;
  (void)sig->fingerprint();
  (void)object::verify_ssh_signature("file", "hello\n", in);
  return 0;
}
