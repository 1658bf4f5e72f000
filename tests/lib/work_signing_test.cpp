#include <gtest/gtest.h>

#include "lib/work/signing.h"

namespace trov {
namespace {

TEST(SigningRefusal, NamesFingerprintAndPublicKey) {
  auto e = automation::unregistered_key_error("SHA256:abcDEF", "/home/ann/.ssh/id_ed25519");
  EXPECT_EQ(e.code, "error");
  EXPECT_EQ(e.message, "SHA256:abcDEF is not one of your signing keys");
  EXPECT_EQ(e.hint, "register it first: `trov key add /home/ann/.ssh/id_ed25519.pub`");
  EXPECT_FALSE(e.detail.has_value());
}

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(ProjectMoveRecord, Reads) {
  using project_move::ProjectMove;
  using project_move::read_project_move;
  const ProjectMove want{"moved", "https://b.example", "demo"};
  EXPECT_EQ(*read_project_move(parse(R"({"project":"demo","extra":[1,{"x":2}],"state":"moved","server":"https://b.example"})")),
            want);
  EXPECT_EQ(*read_project_move(parse(R"(["moved","https://b.example","demo"])")), want);
  // Free text: the reader takes any state; following it is the caller's choice.
  EXPECT_EQ(read_project_move(parse(R"({"state":"Moved","server":"s","project":"p"})"))->state, "Moved");
}

TEST(ProjectMoveRecord, Refuses) {
  using project_move::read_project_move;
  struct Case {
    std::string_view json;
    std::string_view message_part;
  };
  const Case cases[] = {
      {R"({"state":"moved"})", "missing field `server`"},
      {R"({"server":"s","project":"p"})", "missing field `state`"},
      {R"({"state":5,"server":"s","project":"p"})", "expected a string"},
      {R"(["moved","s"])", "struct ProjectMove with 3 elements"},
      {R"("moved")", "expected struct ProjectMove"},
  };
  for (const auto& c : cases) {
    auto r = read_project_move(parse(c.json));
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << c.json << ": " << r.error().message();
  }
  EXPECT_FALSE(read_project_move(parse(R"(["moved","s","p","q"])")).has_value());
}

}  // namespace
}  // namespace trov
