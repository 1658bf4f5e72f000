/*
 * Splits the difference between two texts into hunks with ids derived from content, prints chosen
 * hunks as a unified diff, and builds a text in which only chosen hunks are applied. line_hunks
 * produces the list; unified_diff and apply_selected take such a list, whole or in part, with the
 * texts it came from. Both first check it with fits, since they then index lines without further
 * tests. Hunk positions count lines from zero, and only the printed headers count from one.
 */
#include "core/hunks.h"

#include <algorithm>
#include <utility>

#include "core/diff.h"
#include "core/hash.h"
#include "core/merge.h"

namespace trov {

// Matches the shape that stable_id produces: 'h' and seven lower-case hex digits. The length test
// comes first so that text[0] exists.
bool is_hunk_id(std::string_view text) {
  if (text.size() != 8 || text[0] != 'h') return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace hunks {

namespace {

// Writes the bytes in a fixed order, so ids do not depend on the machine's byte order.
void feed_u64(hash::Sha256& h, uint64_t v) {
  char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  h.update(std::string_view(le, 8));
}

Bytes u64_le(uint64_t v) {
  Bytes out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// The bytes that lines [start, start + count) span.
BytesView span_of(BytesView text, const std::vector<BytesView>& lines, uint64_t start, uint64_t count) {
  // An empty range may start just past the last line, where indexing would go out of bounds. The
  // pointer arithmetic below needs `lines` to be views into `text` itself.
  if (count == 0) return {};
  const char* first = lines[start].data();
  const char* last = lines[start + count - 1].data() + lines[start + count - 1].size();
  return text.substr(static_cast<size_t>(first - text.data()), static_cast<size_t>(last - first));
}

// A hunk list fits two line lists when it is ordered, does not overlap and
// lies inside both.
bool fits(const std::vector<Hunk>& hunks, size_t old_count, size_t new_count) {
  uint64_t old_pos = 0, new_pos = 0;
  for (const Hunk& h : hunks) {
    if (h.old_start < old_pos || h.new_start < new_pos) return false;
    // Compares the length with the room left after the start, as adding the two could wrap. With
    // 10 old lines, a hunk of 3 at 8 fails because only 2 remain.
    if (h.old_lines > old_count - std::min<uint64_t>(h.old_start, old_count) || h.old_start > old_count)
      return false;
    if (h.new_lines > new_count - std::min<uint64_t>(h.new_start, new_count) || h.new_start > new_count)
      return false;
    old_pos = h.old_start + h.old_lines;
    new_pos = h.new_start + h.new_lines;
  }
  return true;
}

void write_line(std::string& out, char prefix, BytesView line) {
  out += prefix;
  out += line;
  // A line carries its own newline, so one without it is the unterminated end of a text and gets
  // the marker that patch tools expect.
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

// Each part is preceded by its length, so the parts "ab", "c" and "a", "bc" hash differently.
std::string stable_id(const std::vector<BytesView>& parts) {
  hash::Sha256 h;
  for (BytesView p : parts) {
    feed_u64(h, p.size());
    h.update(p);
  }
  return "h" + hash::to_hex(h.finish()).substr(0, 7);
}

std::string whole_file_hunk(std::string_view path, BytesView old_content, BytesView new_content) {
  return stable_id({"file", path, old_content, new_content});
}

std::vector<Hunk> line_hunks(std::string_view path, BytesView old_text, BytesView new_text) {
  const std::vector<BytesView> a = diff::split_lines(old_text);
  const std::vector<BytesView> b = diff::split_lines(new_text);
  std::vector<Hunk> out;
  std::optional<Hunk> pending;
  for (const diff::DiffOp& op : diff::diff_lines(a, b)) {
    // Neighbouring changes that are not Equal, such as a removal followed by an insertion, grow
    // into one hunk; an equal run closes it.
    if (op.tag == diff::Tag::Equal) {
      if (pending) out.push_back(std::move(*pending));
      pending.reset();
      continue;
    }
    if (!pending) {
      pending = Hunk{{}, op.old_index, op.old_len, op.new_index, op.new_len};
    } else {
      pending->old_lines += op.old_len;
      pending->new_lines += op.new_len;
    }
  }
  if (pending) out.push_back(std::move(*pending));

  // The line position is not part of an id, so a hunk keeps its id when unrelated edits move it.
  // Identical changes are told apart by their order: the same line added in three places gets
  // occurrences 0, 1 and 2. Adding an identical change earlier in the file therefore shifts the
  // later ids.
  std::vector<std::pair<Bytes, uint64_t>> seen;
  for (Hunk& h : out) {
    const BytesView removed = span_of(old_text, a, h.old_start, h.old_lines);
    const BytesView added = span_of(new_text, b, h.new_start, h.new_lines);
    Bytes key;
    key.reserve(removed.size() + added.size() + 1);
    // The zero byte separates the two sides, so removing a line and adding the same line give
    // different keys.
    key.append(removed).push_back('\0');
    key.append(added);
    uint64_t occurrence = 0;
    auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == key; });
    if (it != seen.end()) {
      occurrence = ++it->second;
    } else {
      seen.emplace_back(std::move(key), 0);
    }
    const Bytes n = u64_le(occurrence);
    h.id = stable_id({"text", path, removed, added, n});
  }
  return out;
}

std::string unified_diff(std::string_view path, const std::optional<BytesView>& old_text,
                         const std::optional<BytesView>& new_text, const std::vector<Hunk>& hunks) {
  if (hunks.empty()) return {};
  const std::vector<BytesView> a = old_text ? diff::split_lines(*old_text) : std::vector<BytesView>{};
  const std::vector<BytesView> b = new_text ? diff::split_lines(*new_text) : std::vector<BytesView>{};
  // A list that does not match the texts yields an empty diff, the same result as an empty list.
  if (!fits(hunks, a.size(), b.size())) return {};
  const uint64_t n = a.size();

  std::string out;
  out += "--- ";
  out += old_text ? "a/" + std::string(path) : std::string("/dev/null");
  out += "\n+++ ";
  out += new_text ? "b/" + std::string(path) : std::string("/dev/null");
  out += "\n";

  // The new side is the old text with the listed hunks applied: a hunk
  // that is not listed keeps its old lines there. Hunks whose context would
  // overlap share one block, so that the diff applies as a patch; the block
  // names every hunk it holds.
  int64_t delta = 0;  // lines the listed hunks before the block add
  for (size_t i = 0; i < hunks.size();) {
    // Extends the block while the gap to the next hunk is at most 6 lines, the space of two 3-line
    // contexts. A gap of 7 starts a new block.
    size_t j = i;
    while (j + 1 < hunks.size() && hunks[j + 1].old_start - (hunks[j].old_start + hunks[j].old_lines) <= 6) ++j;
    const Hunk& first = hunks[i];
    const Hunk& last = hunks[j];
    const uint64_t prev_end = i == 0 ? 0 : hunks[i - 1].old_start + hunks[i - 1].old_lines;
    const uint64_t next_start = j + 1 < hunks.size() ? hunks[j + 1].old_start : n;
    const uint64_t end = last.old_start + last.old_lines;
    // Context stops at the start of the file or at the previous hunk, so a first hunk at index 1
    // gets one leading line.
    const uint64_t lead = std::min<uint64_t>(3, first.old_start - prev_end);
    const uint64_t trail = std::min<uint64_t>(3, next_start > end ? next_start - end : 0);
    int64_t grows = 0;
    for (size_t k = i; k <= j; ++k)
      grows += static_cast<int64_t>(hunks[k].new_lines) - static_cast<int64_t>(hunks[k].old_lines);
    const uint64_t old_count = lead + (end - first.old_start) + trail;
    const uint64_t new_count = static_cast<uint64_t>(static_cast<int64_t>(old_count) + grows);
    // Derived from the old position and `delta` rather than new_start, which would also count
    // hunks missing from the list.
    const uint64_t new_first = static_cast<uint64_t>(static_cast<int64_t>(first.old_start) + delta);
    // Converts to counting from one, except that an empty range names the line before it, so a new
    // file shows "-0,0". Replacing the line at index 9 of 20 by two lines gives lead 3 and trail
    // 3, hence "@@ -7,7 +7,8 @@".
    const uint64_t old_shown = first.old_start - lead + (old_count != 0 ? 1 : 0);
    const uint64_t new_shown = new_first - lead + (new_count != 0 ? 1 : 0);
    out += "@@ -" + std::to_string(old_shown) + "," + std::to_string(old_count) + " +" + std::to_string(new_shown) +
           "," + std::to_string(new_count) + " @@";
    for (size_t k = i; k <= j; ++k) out += " " + hunks[k].id;
    out += "\n";
    for (uint64_t k = first.old_start - lead; k < first.old_start; ++k) write_line(out, ' ', a[k]);
    for (size_t x = i; x <= j; ++x) {
      const Hunk& h = hunks[x];
      const uint64_t h_end = h.old_start + h.old_lines;
      for (uint64_t k = h.old_start; k < h_end; ++k) write_line(out, '-', a[k]);
      for (uint64_t k = h.new_start; k < h.new_start + h.new_lines; ++k) write_line(out, '+', b[k]);
      // Between hunks of one block the whole gap is printed; after the last hunk only the trailing
      // context is.
      const uint64_t upto = x < j ? hunks[x + 1].old_start : h_end + trail;
      for (uint64_t k = h_end; k < upto; ++k) write_line(out, ' ', a[k]);
    }
    // Later blocks start lower on the new side by this growth: after a hunk that turns one line
    // into two, by one line.
    delta += grows;
    i = j + 1;
  }
  return out;
}

Bytes apply_selected(BytesView old_text, BytesView new_text, const std::vector<Hunk>& hunks,
                     const std::set<std::string>& chosen) {
  const std::vector<BytesView> a = merge::lines(old_text);
  const std::vector<BytesView> b = merge::lines(new_text);
  // Returns the old text unchanged when the hunks do not fit, so no partial edit comes out.
  if (!fits(hunks, a.size(), b.size())) return Bytes(old_text);
  Bytes out;
  // Only an estimate: taking an addition but refusing a removal can make the result longer than
  // either text.
  out.reserve(std::max(old_text.size(), new_text.size()));
  uint64_t pos = 0;
  for (const Hunk& h : hunks) {
    for (; pos < h.old_start; ++pos) out += a[pos];
    if (chosen.contains(h.id)) {
      for (uint64_t k = h.new_start; k < h.new_start + h.new_lines; ++k) out += b[k];
    } else {
      for (uint64_t k = h.old_start; k < h.old_start + h.old_lines; ++k) out += a[k];
    }
    // Moves past the hunk's old lines whether or not it was chosen, since they have been either
    // replaced or copied already.
    pos = h.old_start + h.old_lines;
  }
  // Copies what follows the last hunk; with an empty hunk list this is the whole old text.
  for (; pos < a.size(); ++pos) out += a[pos];
  return out;
}

}  // namespace hunks
}  // namespace trov
