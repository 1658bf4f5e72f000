/*
 * Checks the words a user reads when a signing key is refused, how a key's fingerprint is taken
 * from what ssh-keygen prints, and how a project's move record is read from JSON. The fingerprint
 * tests run a shell script in place of ssh-keygen: a test writes its body with program(), calls
 * key_fingerprint(), then may read back the arguments the script got. The script is found through
 * PATH, which belongs to the whole process, so the fixture puts it back afterwards.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "lib/work/signing.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

TEST(SigningRefusal, NamesFingerprintAndPublicKey) {
  auto e = automation::unregistered_key_error("SHA256:abcDEF", "/home/ann/.ssh/id_ed25519");
  EXPECT_EQ(e.code, "error");
  EXPECT_EQ(e.message, "SHA256:abcDEF is not one of your signing keys");
  EXPECT_EQ(e.hint, "register it first: `trov key add /home/ann/.ssh/id_ed25519.pub`");
  EXPECT_FALSE(e.detail.has_value());
}

// A stand-in ssh-keygen first on PATH, printing what each case needs and
// noting the arguments it was given, one to a line.
class StandInKeygen : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    // Copied into a string at once, since the setenv below may invalidate what getenv returned.
    old_path = old ? old : "";
    ::setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }
  void program(const std::string& body) {
    // Each call replaces the script. The arguments are written before the body runs, so they are
    // kept even when the body exits with a failure, and `>` empties the file first, so args() sees
    // the last run alone.
    auto file = dir.path() / "ssh-keygen";
    // The temporary stream closes at the end of this statement, so the script is whole on disk
    // before it is made executable and run.
    std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << (dir.path() / "args").string()
                        << "'\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
  }
  std::string args() const {
    std::ifstream in(dir.path() / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::TempDir dir;
  std::string old_path;
};

TEST_F(StandInKeygen, FingerprintIsTheSecondWordOfASuccessfulAnswer) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // the fingerprint, or empty for the refusal
  };
  // The last case prints a good line yet exits 1: output counts only when the exit status is
  // success.
  const Case cases[] = {
      {"an ed25519 key", "echo '256 SHA256:abc+/= ann@host (ED25519)'", "SHA256:abc+/="},
      {"words apart by tabs and line breaks", "printf '256\\t\\n  SHA256:x'", "SHA256:x"},
      {"the prefix alone", "echo '256 SHA256:'", "SHA256:"},
      {"another digest", "echo '256 MD5:ab:cd ann (ED25519)'", ""},
      {"one word", "echo 'SHA256:abc'", ""},
      {"nothing printed", "exit 0", ""},
      {"a failure after a good line", "echo '256 SHA256:abc x'; echo 'bad key' >&2; exit 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    program(c.body);
    auto r = automation::key_fingerprint("/keys/my key");
    if (!c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(r.error().user_error(), nullptr) << r.error().display();
    // rfind with position 0 can match at the start alone, so this is a starts-with test; the rest
    // differs with what the case printed.
    EXPECT_EQ(r.error().user_error()->message.rfind("/keys/my key is not an SSH key: ", 0), 0u)
        << r.error().user_error()->message;
    EXPECT_EQ(r.error().user_error()->hint, "pass the private key file (e.g. ~/.ssh/id_ed25519)");
  }
  // The path, spaces and all, is one argument after the fixed ones.
  EXPECT_EQ(args(), "-l\n-E\nsha256\n-f\n/keys/my key\n");
}

TEST_F(StandInKeygen, RefusalCarriesWhatSshKeygenSaid) {
  // The shell's printf turns the octal escapes into bytes FF and FE, neither valid in UTF-8. Each
  // comes back as U+FFFD (EF BF BD), and the blanks around the text are trimmed.
  program("printf '  not a key: \\377\\376\\n' >&2; exit 255");
  auto r = automation::key_fingerprint("k");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().user_error(), nullptr);
  EXPECT_EQ(r.error().user_error()->message, "k is not an SSH key: not a key: \xEF\xBF\xBD\xEF\xBF\xBD");

  ::setenv("PATH", (dir.path() / "nothing-here").c_str(), 1);
  auto missing = automation::key_fingerprint("k");
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().user_error(), nullptr);
  EXPECT_EQ(missing.error().user_error()->message, "cannot run ssh-keygen: No such file or directory");
  EXPECT_EQ(missing.error().user_error()->hint, "install OpenSSH (ssh-keygen signs attestations and tags)");
}

json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(ProjectMoveRecord, Reads) {
  using project_move::ProjectMove;
  using project_move::read_project_move;
  const ProjectMove want{"moved", "https://b.example", "demo"};
  // Object keys may come in any order and unknown ones are skipped; the array form below has no
  // names, so its order is fixed: state, server, project.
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
  // The first case lacks both `server` and `project`; the error names `server`, the earlier in the
  // order state, server, project.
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
