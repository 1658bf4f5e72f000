/*
 * Checks the transfer helpers with no server behind them: the wording of errors, the move of an
 * export between two servers, the notes for adopted branches, short changeset ids and the opening
 * of PEM files. The move runs through a MoveContext whose download and import steps are lambdas
 * here; they log their calls as strings, so the order and the arguments can be compared at once.
 * Tests that touch the disk work below a TempDir. A result is asserted to be a value or an error
 * before the test reads either out of it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/json_record.h"
#include "lib/transfer.h"
#include "tests/lib/local_fixture.h"

namespace trov {
namespace {

TEST(TransferHelpers, ExportAndMoveErrors) {
  auto e = project_export_error("/tmp/x.tar.zst", "it is empty");
  EXPECT_EQ(e.code, "error");
  EXPECT_EQ(e.message, "/tmp/x.tar.zst is not a trov project export: it is empty");
  EXPECT_EQ(e.hint, "make one with `trov project export`");
  // The line and column given to the json::Error have to reach the user at the end of the message,
  // after the file's name and the reason.
  auto parse = project_export_parse_error("m.json", json::Error("missing field `format`", 1, 2));
  EXPECT_EQ(parse.message, "m.json is not a trov project export: missing field `format` at line 1 column 2");
  auto login = project_move_login_error("https://b", client::Error::user("not signed in"));
  EXPECT_EQ(login.message, "cannot use https://b: not signed in");
  EXPECT_EQ(login.hint, "run `trov login https://b` first");
  EXPECT_EQ(json::to_json(ProjectMove{"moving", "https://b", "demo"}),
            R"({"state":"moving","server":"https://b","project":"demo"})");
}

TEST(TransferHelpers, MoveExportUsesTheExportsDirectory) {
  testing_local::TempDir tmp;
  MoveContext m;
  m.data_dir = tmp.path();
  m.source_server = "https://a";
  m.target_server = "https://b";
  m.project = "demo";
  std::vector<std::string> calls;
  m.download_export = [&](const std::string& server, const std::string& project,
                          const std::filesystem::path& dir) -> client::Result<std::filesystem::path> {
    calls.push_back("download " + server + " " + project);
    // The move has to create the directory before it calls the download step, since that step is
    // only handed a path to write into.
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    return dir / "demo.tar.zst";
  };
  m.import_export = [&](const std::string& server, const std::filesystem::path& file) -> client::Result<json::Value> {
    calls.push_back("import " + server + " " + file.filename().string());
    return json::Value("done");
  };
  // With m.dir unset the download goes to the exports directory below data_dir, and what the
  // import step returned is the result of the whole move.
  auto r = project_move_export(m);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json::Value("done"));
  EXPECT_EQ(calls, (std::vector<std::string>{"download https://a demo", "import https://b demo.tar.zst"}));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "exports"));

  // The user's directory; a failing download ends the move before the import.
  m.dir = tmp.path() / "mine" / "deep";
  calls.clear();
  m.download_export = [&](const std::string&, const std::string&,
                          const std::filesystem::path&) -> client::Result<std::filesystem::path> {
    return std::unexpected(client::Error::http("boom"));
  };
  EXPECT_FALSE(project_move_export(m));
  // The import lambda from above still logs its calls and the new download lambda does not, so an
  // empty list proves that the import never ran.
  EXPECT_TRUE(calls.empty());
  // The directory and its parent "mine" were both created before the download failed, and they
  // stay behind.
  EXPECT_TRUE(std::filesystem::is_directory(*m.dir));

  // A directory cannot be created below a regular file. The download lambda still fails with an
  // http error, so the kind Io shows that the move stopped before calling it.
  std::ofstream(tmp.path() / "file") << "x";
  m.dir = tmp.path() / "file" / "sub";
  auto bad = project_move_export(m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), client::Error::Kind::Io);
}

TEST(TransferHelpers, AdoptNotesAndCommitDescriptions) {
  WorkspaceStack stack{{WorkspaceBranch{"one", "refs/heads/one", {{"Fix it\n\nBecause.\nReally.\n"}}},
                        WorkspaceBranch{"two", std::nullopt, {{"First\nmore"}, {"Second"}}}}};
  WorkspaceBranch tail{"tail", std::nullopt, {{"Only title"}}};
  auto notes = adopt_note_entries({stack}, {tail});
  ASSERT_EQ(notes.size(), 3u);
  // A branch of one commit takes its title from the first line of the message and its description
  // from the text after the blank line, without the final newline.
  EXPECT_EQ(notes[0], (AdoptNote{"Fix it", "Because.\nReally.", "refs/heads/one", 1, std::string(ADOPT_NOTE)}));
  EXPECT_EQ(notes[1].title, "two");
  // A branch of several commits is titled by its own name and lists the first line of each
  // message, so "more" from the first commit is dropped.
  EXPECT_EQ(notes[1].description, "The git branch `two`:\n\n- First\n- Second\n");
  EXPECT_EQ(notes[1].commits, 2u);
  EXPECT_EQ(notes[2].title, "Only title");
  EXPECT_EQ(notes[2].description, "");
  EXPECT_EQ(notes[2].note, "branches come in as changesets only with --adopt");
}

struct Loaded {
  Uuid id;
};
struct Ref {
  Uuid id;
  std::string title;
};
struct Entry {
  std::vector<Ref> changesets;
};

TEST(TransferHelpers, ChangesetReferenceShortIds) {
  Uuid a = *Uuid::parse("aaaaaaaa-1111-4000-8000-000000000001");
  Uuid b = *Uuid::parse("bbbbbbbb-1111-4000-8000-000000000001");
  std::vector<Loaded> loaded{{a}};
  // Of the wanted ids a is loaded and b is not, so the answer is the first eight characters of b.
  // With nothing missing the answer is nullopt, not an empty string.
  EXPECT_EQ(first_missing_short_id({a, b}, loaded), "bbbbbbbb");
  EXPECT_EQ(first_missing_short_id({a}, loaded), std::nullopt);
  // The second entry has no changesets and adds no line.
  std::vector<Entry> log{{{{a, "First"}, {b, "Second"}}}, {{}}};
  EXPECT_EQ(landed_changeset_lines(log), (std::vector<std::string>{"`aaaaaaaa` (First)", "`bbbbbbbb` (Second)"}));
}

TEST(TransferHelpers, PemFiles) {
  testing_local::TempDir tmp;
  std::ofstream(tmp.path() / "ca.pem") << "-----BEGIN CERTIFICATE-----\nabc\n";
  auto in = open_pem_file(tmp.path() / "ca.pem");
  ASSERT_TRUE(in);
  std::string line;
  // The result holds a pointer to the stream, hence the two stars. Reading the first line here
  // shows that opening the file left the stream at its start.
  std::getline(**in, line);
  EXPECT_EQ(line, "-----BEGIN CERTIFICATE-----");
  auto missing = open_pem_file(tmp.path() / "none.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), client::Error::Kind::Io);
  // The system's own error code is kept beside the kind, so a caller can tell an absent file from
  // other read failures.
  EXPECT_EQ(missing.error().io_code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace trov
