// A posted form's token must equal its session's exactly.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "server/web/csrf.h"

namespace trov {
namespace {

TEST(FormToken, OnlyTheSessionsOwnTokenPasses) {
  const std::string session = "0123456789abcdef0123456789abcdef0123456789abcdef";
  auto flip = [&](size_t at) {
    std::string t = session;
    // The replacement differs from whatever byte stood there, so the length stays the same and
    // exactly one byte is wrong.
    t[at] = t[at] == 'a' ? 'b' : 'a';
    return t;
  };
  std::string upper = session;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, submitted;
    bool passes;
  };
  // The 48 bytes are compared as one 32-byte block and four 4-byte words. Position 0 falls in the
  // block, 33 in the first word and 47 in the last. The cases of another length fail on size
  // before any byte is compared.
  const Case cases[] = {
      {"the same 48 digits", session, true},
      {"no csrf field", "", false},
      {"one short", session.substr(0, 47), false},
      {"one long", session + "0", false},
      {"first byte differs", flip(0), false},
      {"last byte differs", flip(47), false},
      {"a byte in the 4-byte tail differs", flip(33), false},
      {"upper case", upper, false},
      {"a trailing line break", session + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = web::check_csrf(session, c.submitted);
    ASSERT_EQ(r.has_value(), c.passes);
    if (!c.passes)
      EXPECT_EQ(r.error(), (web::WebError{"This form has expired. Go back, reload the page and try again.",
                                          std::nullopt, std::nullopt, 403}));
  }
  // Equal sizes of zero skip every comparison loop, so the difference stays zero and the check
  // passes.
  EXPECT_TRUE(web::check_csrf("", "")) << "two empty tokens are equal";
}

}  // namespace
}  // namespace trov
