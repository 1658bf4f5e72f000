/*
 * Builds the exact texts for attestations and tags, one "key value" pair per line with a newline
 * after the last line too. The first line names the kind of text and its layout version, so texts
 * of different layouts start differently. Any change to a word, the line order or the spacing
 * gives other bytes, and a signature made over the earlier bytes would no longer match. A new
 * layout therefore needs its own version and function beside the existing ones.
 */
#include "core/signed_text.h"

#include <fmt/format.h>

namespace trov {

namespace {

std::string uuid_text(const Uuid& id) { return id.to_string(); }

// Spells the value as a word, so the passed line reads "passed true" or "passed false".
const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string format_attestation_text_v1(std::string_view project, const Uuid& changeset, uint32_t version,
                                       const Hash& content, std::string_view kind, bool passed) {
  return fmt::format("trov attestation v1\nproject {}\nchangeset {}\nversion {}\ncontent {}\nkind {}\npassed {}\n",
                     project, uuid_text(changeset), version, hash::to_hex(content), kind, bool_text(passed));
}

// The same lines as v1 without the project.
std::string format_attestation_text_v2(const Uuid& changeset, uint32_t version, const Hash& content,
                                       std::string_view kind, bool passed) {
  return fmt::format("trov attestation v2\nchangeset {}\nversion {}\ncontent {}\nkind {}\npassed {}\n",
                     uuid_text(changeset), version, hash::to_hex(content), kind, bool_text(passed));
}

// Adds the title as given and the details as a digest in hex, so the text holds only a hash of the
// details.
std::string format_attestation_text_v3(const Uuid& changeset, uint32_t version, const Hash& content,
                                       std::string_view kind, bool passed, std::string_view title,
                                       const Hash& details_digest) {
  return fmt::format(
      "trov attestation v3\nchangeset {}\nversion {}\ncontent {}\nkind {}\npassed {}\ntitle {}\ndetails {}\n",
      uuid_text(changeset), version, hash::to_hex(content), kind, bool_text(passed), title,
      hash::to_hex(details_digest));
}

// A revision is identified by its seq and tree, where the texts above use changeset, version and
// content.
std::string format_revision_attestation_text_v1(std::string_view project, uint64_t seq, const Hash& tree,
                                                std::string_view kind, bool passed) {
  return fmt::format("trov revision attestation v1\nproject {}\nseq {}\ntree {}\nkind {}\npassed {}\n", project,
                     seq, hash::to_hex(tree), kind, bool_text(passed));
}

std::string format_revision_attestation_text_v2(uint64_t seq, const Hash& tree, std::string_view kind,
                                                bool passed) {
  return fmt::format("trov revision attestation v2\nseq {}\ntree {}\nkind {}\npassed {}\n", seq,
                     hash::to_hex(tree), kind, bool_text(passed));
}

std::string format_revision_attestation_text_v3(uint64_t seq, const Hash& tree, std::string_view kind,
                                                bool passed, std::string_view title, const Hash& details_digest) {
  return fmt::format("trov revision attestation v3\nseq {}\ntree {}\nkind {}\npassed {}\ntitle {}\ndetails {}\n",
                     seq, hash::to_hex(tree), kind, bool_text(passed), title, hash::to_hex(details_digest));
}

std::string format_tag_text_v1(std::string_view project, std::string_view tag, uint64_t seq, const Hash& tree) {
  return fmt::format("trov tag v1\nproject {}\ntag {}\nseq {}\ntree {}\n", project, tag, seq, hash::to_hex(tree));
}

std::string format_tag_text_v2(std::string_view tag, uint64_t seq, const Hash& tree) {
  return fmt::format("trov tag v2\ntag {}\nseq {}\ntree {}\n", tag, seq, hash::to_hex(tree));
}

// The newline at the start of each pattern makes the word begin a line, so "subtitle " does not
// count, nor does a match on the very first line. Both lines must be present, but their order is
// not checked.
bool has_title_details_lines(std::string_view text) {
  return text.find("\ntitle ") != std::string_view::npos && text.find("\ndetails ") != std::string_view::npos;
}

}  // namespace trov
