// Writes the seed corpus of every fuzz target, made with the system's own
// encoders: make_seeds <dir> leaves <dir>/<target>/<name> files. The seeds
// that no encoder here makes (SSH keys and signatures) are files beside this
// one, under fuzz/seeds/<target>/.

#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "core/change_encoding.h"
#include "core/changeset_record.h"
#include "core/compress.h"
#include "core/file_change_json.h"
#include "core/frame.h"
#include "core/graph_delta.h"
#include "core/graph_encoding.h"
#include "core/graph_json.h"
#include "core/json.h"
#include "core/log_record.h"
#include "core/object.h"
#include "core/tree.h"
#include "lib/local/changesets.h"
#include "lib/local_files.h"
#include "lib/worktree/index.h"
#include "lib/worktree/state.h"

namespace fs = std::filesystem;
using namespace trov;

namespace {

// Set once in main before the first seed is written; seed() builds its paths under it.
fs::path out_dir;

// Writes the bytes under a temporary name and then renames, so a file with the final name appears
// only after the writing is over. Existing directories are fine, which lets the tool run again
// over the same output.
void seed(const std::string& target, const std::string& name, BytesView bytes) {
  fs::path dir = out_dir / target;
  fs::create_directories(dir);
  fs::path tmp = dir / (name + ".tmp");
  {
    // The inner block closes the stream, and so flushes it, before the rename below. Binary mode
    // keeps newline bytes in the seeds as they are on platforms that would translate them.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::rename(tmp, dir / name);
}

// A record seed for a target whose first byte picks the reader.
void picked(const std::string& target, const std::string& name, uint8_t which, BytesView bytes) {
  // The selector becomes one raw byte in front of the record, not a digit: 9 is stored as the byte
  // 0x09.
  seed(target, name, Bytes(1, static_cast<char>(which)) + Bytes(bytes));
}

// Repeats one byte through the whole id, so ids made from different characters differ and are easy
// to spot: id_of('a') prints in hex as 61 over and over.
Hash id_of(char c) {
  Hash h;
  h.bytes.fill(static_cast<uint8_t>(c));
  return h;
}

Uuid uuid_of(uint8_t c) {
  Uuid u;
  u.bytes.fill(c);
  return u;
}

// Has one entry each of File, Exec, Dir and Link, and only README.md fills the optional second id,
// so both the present and the absent form get encoded.
Tree sample_tree() {
  Tree t;
  t.entries["README.md"] = TreeEntry{EntryKind::File, id_of('a'), id_of('g')};
  t.entries["run.sh"] = TreeEntry{EntryKind::Exec, id_of('b'), std::nullopt};
  t.entries["src"] = TreeEntry{EntryKind::Dir, id_of('c'), std::nullopt};
  t.entries["link"] = TreeEntry{EntryKind::Link, id_of('d'), std::nullopt};
  return t;
}

// The three entries differ in which optional parts are filled: the first has only the second
// FileRef, the next only the first, and the last has both plus an old path. json_documents() takes
// entry 2 by position because it is the fullest, so keep the order.
std::vector<FileChange> sample_changes() {
  FileRef a{id_of('1'), false, false, id_of('2')};
  FileRef b{id_of('3'), true, false, std::nullopt};
  return {
      FileChange{"added.txt", std::nullopt, a, std::nullopt, {}},
      FileChange{"gone.txt", b, std::nullopt, std::nullopt, {id_of('4')}},
      FileChange{"new/name.txt", a, b, std::string("old/name.txt"), {id_of('5'), id_of('6')}},
  };
}

std::vector<Conflict> sample_conflicts() { return {Conflict{"both.txt", "both changed it", {id_of('7')}}}; }

// A genesis change and one that inserts after it and deletes part of it.
std::pair<Change, Change> sample_change_pair() {
  Change genesis = encoding::genesis_change("hello\nworld\n");
  Hash g = encoding::change_id(genesis);
  Change edit;
  // The edit lists the genesis id as a dependency because both of its operations below point into
  // that change's content.
  edit.deps = {g};
  edit.content = "again\n";
  // The genesis text is 12 bytes, two lines of 6, so position 12 is its end. The range 0 to 6
  // covers the whole of "again\n"; a change to either text means new numbers here.
  edit.ops.push_back(Insert{{Pos{g, 12}}, {}, 0, 6});
  // Bytes 0 to 6 of the genesis are "hello\n", so the delete ends on a line boundary and leaves
  // "world\n" in place.
  edit.ops.push_back(Delete{g, 0, 6, {}});
  return {genesis, edit};
}

void trees() {
  seed("tree", "empty", object::encode_tree(Tree{}));
  seed("tree", "binary", object::encode_tree(sample_tree()));
  seed("tree", "json", object::encode_tree_json(sample_tree()));
}

void frames() {
  Bytes stream;
  Bytes blob = "file content\n", tree = object::encode_tree(sample_tree());
  object::write_frame(stream, ObjectKind::Blob, object::hash_object(ObjectKind::Blob, blob), blob);
  seed("frames", "one", stream);
  // The buffer is not cleared after the first seed, so "two" is the blob's frame followed by the
  // tree's. The id passed with each frame is the hash of that same kind and body.
  object::write_frame(stream, ObjectKind::Tree, object::hash_object(ObjectKind::Tree, tree), tree);
  seed("frames", "two", stream);
}

void record_seeds() {
  seed("changeset_record", "empty", codec::encode_changeset_record({}, {}));
  seed("changeset_record", "full", codec::encode_changeset_record(sample_changes(), sample_conflicts()));
  // One record of every kind, with default fields, and a few filled in.
  auto each = [&]<size_t... I>(std::index_sequence<I...>) {
    (seed("log_record", "kind" + std::to_string(I),
          codec::encode_log_record(codec::LogRecord(std::in_place_index<I>))),
     ...);
  };
  // The index sequence is as long as the variant, and the fold writes kind0, kind1 and so on with
  // a default-built alternative. A record type added to the variant gets its seed without an edit
  // here.
  each(std::make_index_sequence<std::variant_size_v<codec::LogRecord>>());
  codec::VersionAdded added;
  added.changeset_id = uuid_of(7);
  added.version = 3;
  added.parent_version = 2;
  added.base_seq = 41;
  added.after = uuid_of(8);
  seed("log_record", "version_added", codec::encode_log_record(added));
}

void changes_and_graphs() {
  auto [genesis, edit] = sample_change_pair();
  seed("change", "genesis", encoding::encode_change(genesis));
  seed("change", "edit", encoding::encode_change(edit));
  seed("change", "text", encoding::encode_change_json(edit));
  Graph g;
  // Both changes go into the same graph in dependency order, genesis first, and the graph is
  // written after each step in both encodings. If a change does not apply, the seeds that rely on
  // it are left out.
  if (graph::apply_change(g, encoding::change_id(genesis), genesis)) {
    seed("graph", "genesis", encoding::encode_graph(g));
    seed("graph", "genesis_json", Bytes(json::to_json(g)));
    if (graph::apply_change(g, encoding::change_id(edit), edit)) {
      seed("graph", "edited", encoding::encode_graph(g));
      seed("graph", "edited_json", Bytes(json::to_json(g)));
    }
  }
  seed("graph", "empty", encoding::encode_graph(Graph{}));
  seed("graph_delta", "two", encoding::encode_graph_delta(GraphDelta{id_of('b'), 2, {id_of('c'), id_of('d')}}));
  seed("graph_delta", "none", encoding::encode_graph_delta(GraphDelta{id_of('b'), 1, {}}));
}

void deltas_and_zstd() {
  Bytes base, changed;
  for (int i = 0; i < 40; ++i) base += "line " + std::to_string(i) + "\n";
  changed = base;
  // Six bytes replace six, so both texts stay the same length and differ in one short stretch near
  // the start: a small edit against a mostly equal base.
  changed.replace(20, 6, "edited");
  if (auto body = codec::compress_delta_body(base, changed)) {
    Bytes delta = codec::build_blob_delta(codec::BlobDelta{id_of('b'), 1, *body});
    // The first byte says how many 16-byte units of the rest are the base.
    Bytes padded = base;
    // Rounds the base up to whole 16-byte units. It is 310 bytes (10 lines of 7 and 30 of 8), so
    // it grows to 320 with newlines and the leading byte is 20. That byte can count at most 255
    // units, or 4080 bytes, which limits how far the base may grow.
    padded.resize((base.size() + 15) / 16 * 16, '\n');
    // The delta is computed again against the padded base, since that is the base the target will
    // cut out of the seed.
    if (auto padded_body = codec::compress_delta_body(padded, changed)) {
      Bytes with_header = codec::build_blob_delta(codec::BlobDelta{id_of('b'), 1, *padded_body});
      seed("blob_delta", "delta", Bytes(1, static_cast<char>(padded.size() / 16)) + padded + with_header);
      seed("blob_delta", "body", Bytes(1, static_cast<char>(padded.size() / 16)) + padded + *padded_body);
    }
    (void)delta;
  }
  if (auto z = codec::compress_zstd(base)) seed("zstd", "streamed", *z);
  // Keeps the bytes but not the compressed flag that comes with them; the zstd target passes that
  // flag itself.
  seed("zstd", "stored", codec::maybe_compress(base + base).bytes);
  if (auto z = codec::compress_zstd("")) seed("zstd", "empty", *z);
}

void worktree_files() {
  FileMap base;
  base["README.md"] = FileRef{id_of('a'), false, false, id_of('g')};
  base["run.sh"] = FileRef{id_of('b'), true, false, std::nullopt};
  worktree::StatCache stat;
  stat["README.md"] = worktree::IndexEntry{id_of('a'), 120, 1700000000000000000ull, false, false};
  // new.txt is in the stat cache but not in the base, and run.sh the other way round, so the full
  // index holds paths known to one side only. The large numbers differ by one and are beyond what
  // a double holds exactly, so a reader going through floating point would change them.
  stat["new.txt"] = worktree::IndexEntry{id_of('n'), 7, 1700000000000000001ull, false, false};
  seed("index", "empty", worktree::index_file_bytes(std::nullopt, {}, {}));
  seed("index", "full", worktree::index_file_bytes(id_of('t'), base, stat));

  worktree::WorktreeState st;
  st.server = "https://trov.example.com";
  st.project = "demo";
  st.view = {"src"};
  st.base_seq = 12;
  st.base_tree = id_of('t');
  st.applied = {uuid_of(1), uuid_of(2)};
  st.current = uuid_of(2);
  st.encoding = worktree::CURRENT_ENCODING;
  st.history = worktree::History{{uuid_of(1)}, uuid_of(1), {}, {uuid_of(3)}};
  // The numbers 0 to 4 here and below must match the cases of the switch in the state_files
  // target; a wrong one hands the JSON to another file's reader.
  picked("state_files", "worktree", 0, worktree::state_json(st));
  worktree::AppliedChanges applied;
  applied[uuid_of(1)] = sample_changes();
  picked("state_files", "applied", 1, worktree::applied_json(applied));
  picked("state_files", "base", 2, json::to_json(base));
  picked("state_files", "stat", 3, json::to_json(stat));
  picked("state_files", "history", 4, json::to_json(*st.history));
}

void json_documents() {
  json::Value v;
  v.set("name", "trov");
  // Covers a negative integer, the largest unsigned 64-bit value, a fraction and 1e20, which is
  // too large for any 64-bit integer.
  v.set("numbers", json::Value(json::Array{json::Value(int64_t{-3}), json::Value(uint64_t{18446744073709551615ull}),
                                           json::Value(1.5), json::Value(1e20)}));
  v.set("nested", json::Value(json::Array{json::Value::object(), json::Value::array(), json::Value(nullptr)}));
  // Mixes characters JSON must escape (tab, quote and a control byte) with a letter outside ASCII.
  v.set("text", "tab\t quote\" \u00e9 \x01");
  seed("json", "compact", json::to_string(v));
  seed("json", "pretty", json::to_string_pretty(v));
  // Built by hand as 100 arrays inside one another, to exercise the parser's nesting.
  seed("json", "deep", std::string(100, '[') + std::string(100, ']'));

  auto [genesis, edit] = sample_change_pair();
  auto changes = sample_changes();
  // These selectors are positions in the readers table of the json_records target and have to move
  // with it.
  picked("json_records", "file_change", 0, json::to_json(changes[2]));
  picked("json_records", "conflict", 1, json::to_json(sample_conflicts()[0]));
  picked("json_records", "change", 2, json::to_json(edit));
  Graph g;
  if (graph::apply_change(g, encoding::change_id(genesis), genesis)) picked("json_records", "graph", 3, json::to_json(g));
  picked("json_records", "tree", 4, json::to_json(sample_tree()));
  local_files::Config config;
  picked("json_records", "config", 5, json::to_json(config));
  local::LocalChangeset cs;
  cs.id = uuid_of(9);
  cs.title = "Fix the parser";
  cs.changes = changes;
  cs.conflicts = sample_conflicts();
  cs.state = "active";
  cs.after = uuid_of(4);
  cs.draft = true;
  picked("json_records", "local_changeset", 9, json::to_json(cs));
  picked("json_records", "api_error", 11, R"({"error":"not_found","message":"no such project","hint":null})");
}

void texts() {
  // The texts hold slashes and other characters unfit for a file name, so the name comes from a
  // hash. std::hash differs between standard libraries, so the names may too; the contents do not.
  for (const char* r : {"@12", "@", "@3..@7", "@3..", "af13f842/2", "af13f842/2..4", "af13f842", "@+007"})
    seed("revision", std::string(r) == "@" ? "tip" : "r" + std::to_string(std::hash<std::string>{}(r) % 100000), r);
  for (const char* a : {"demo", "acme.io/demo", "https://trov.example.com/projects/demo",
                        "https://git.example.com/acme.io/demo.git", "http://127.0.0.1:7878/projects/a/b"})
    seed("address", "a" + std::to_string(std::hash<std::string>{}(a) % 100000), a);
  // Joins the arguments with a zero byte, which cannot occur inside a real argument, so "Fix the
  // parser" stays one argument despite its spaces. There is none before the first or after the
  // last.
  auto line = [](std::vector<std::string> args) {
    std::string s;
    for (size_t i = 0; i < args.size(); ++i) s += (i ? std::string(1, '\0') : "") + args[i];
    return s;
  };
  seed("command_line", "new", line({"new", "Fix the parser", "-d", "why", "--topic", "parsing"}));
  seed("command_line", "record", line({"--json", "record", "-c", "af13f842", "src/a.cpp", "--force"}));
  seed("command_line", "log", line({"-C", "..", "log", "--since", "2 days ago"}));
  seed("command_line", "serve", line({"serve", "--listen", "127.0.0.1:7878", "--rate-limit", "10"}));
  seed("command_line", "help", line({"help", "task", "breakdown"}));
  seed("command_line", "token", line({"token", "create", "--role", "write", "--expires-in-days", "3"}));
  std::string refs = R"({"tree":")" + hash::to_hex(id_of('a')) + R"(","graph":")" + hash::to_hex(id_of('b')) + R"("})";
  // The leading byte is the object kind that target reads first: 2 goes before a tree and 3,
  // below, before a change.
  seed("reencode", "json_tree", Bytes(1, '\x02') + object::encode_tree_json(sample_tree()));
  seed("reencode", "ids", Bytes(1, '\x04') + refs);
  auto [genesis, edit] = sample_change_pair();
  seed("reencode", "text_change", Bytes(1, '\x03') + encoding::encode_change_json(edit));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <dir>\n");
    return 2;
  }
  // Must come before the groups below, which write under out_dir. The groups build their own data
  // and share nothing else, so their order is free.
  out_dir = argv[1];
  trees();
  frames();
  record_seeds();
  changes_and_graphs();
  deltas_and_zstd();
  worktree_files();
  json_documents();
  texts();
  return 0;
}
