/*
 * Checks how a text is sorted into a plain project name, a server address with its project, or a
 * faulty address. The parser answers in two layers: the outer result fails for a faulty address,
 * and the optional inside is empty for a plain name.
 */
#include <gtest/gtest.h>

#include "lib/project_address.h"

namespace trov {
namespace {

using checkout::ProjectAddress;

TEST(ProjectAddress, NamesAreNotAddresses) {
  // A dot in the first part does not make an address: acme.io/demo is a name, and becomes one only
  // with a host in front.
  for (const char* t : {"demo", "acme.io/demo", "", "a/b"}) {
    auto r = checkout::parse_project_address(t);
    ASSERT_TRUE(r) << t;
    EXPECT_FALSE(*r) << t;
  }
}

TEST(ProjectAddress, Addresses) {
  struct Case {
    const char* text;
    const char* server;
    const char* project;
  } cases[] = {
      {"https://h.example/projects/demo", "https://h.example", "demo"},
      {"https://h.example/projects/demo/changesets/1?x=1#top", "https://h.example", "demo"},
      {"https://h.example/projects/demo?tab=files", "https://h.example", "demo"},
      {"  https://h.example/projects/demo/  ", "https://h.example", "demo"},
      {"https://h.example/sub/api/v1/projects/demo", "https://h.example/sub", "demo"},
      {"https://h.example/api/v1/api/v1/projects/demo", "https://h.example", "demo"},
      {"h.example:7878/projects/demo", "https://h.example:7878", "demo"},
      {"http://127.0.0.1:7878/projects/demo", "http://127.0.0.1:7878", "demo"},
      {"https://h/projects/acme.io%2Fdemo", "https://h", "acme.io/demo"},
      {"https://h/projects/acme.io%2fdemo", "https://h", "acme.io/demo"},
      {"https://h.example/acme.io/demo.git", "https://h.example", "acme.io/demo"},
      {"https://h.example/acme.io/demo.git.git/tree/x", "https://h.example", "acme.io/demo"},
      {"h.example/acme.io/demo", "https://h.example", "acme.io/demo"},
  };
  // A missing scheme becomes https, and a port stays. Trailing api/v1 pairs are dropped from the
  // server path, so /sub/api/v1 leaves /sub; repeated .git endings go from the project the same
  // way.
  for (const auto& c : cases) {
    auto r = checkout::parse_project_address(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    ASSERT_TRUE(*r) << c.text;
    EXPECT_EQ(**r, (ProjectAddress{c.server, c.project})) << c.text;
  }
}

TEST(ProjectAddress, Rejected) {
  struct Case {
    const char* text;
    const char* suffix;
  } cases[] = {
      {"https://h/projects/", " does not name a project"},
      {"https://h/projects/acme%2Fdemo", " does not name a project"},
      {"https://h/projects/%2Fdemo", " does not name a project"},
      {"https://h/projects/de%20mo", " does not name a project"},
      {"https://h/projects/acme.io%2Fa%2Fb", " does not name a project"},
      {"https://h/acme/demo.git", " is not a project URL"},
      {"https://h/acme.io", " is not a project URL"},
      {"https://h", " is not a project URL"},
      {"https://h/acme.io/-x", " is not a project URL"},
  };
  // An escaped slash is decoded before the name is judged: acme.io%2Fdemo passes above, but
  // acme%2Fdemo fails for want of a dot, and a second slash fails too.
  for (const auto& c : cases) {
    auto r = checkout::parse_project_address(c.text);
    ASSERT_FALSE(r) << c.text;
    const auto* u = r.error().user_error();
    // Has to stop the test, since the pointer is used right below.
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->code, "error");
    EXPECT_EQ(u->message, std::string(c.text) + c.suffix);
    ASSERT_TRUE(u->hint);
    EXPECT_TRUE(u->hint->starts_with("copy the project's address from the web UI, e.g. https://")) << *u->hint;
    EXPECT_TRUE(u->hint->ends_with("/projects/<name>"));
  }
}

}  // namespace
}  // namespace trov
