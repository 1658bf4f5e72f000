#pragma once

// Long texts kept in the local store by their parts, so that storing a text
// that differs from one stored before in a few places stores only the parts
// around those places. The undo snapshots keep the changeset records and
// applied maps this way: a record of a large tree is tens of megabytes, and
// one edit changes a few bytes of it.
//
// A text shorter than PARTS_FROM is one blob of its bytes, as before. A
// longer one is cut where a rolling hash of the last bytes meets a mark
// (so that a cut depends only on the bytes near it: an insertion moves the
// cuts after it along with the text), each part a blob, and the text is
// named by a joining blob:
//   "TROVJOIN1\n" | parts u32 | (id [32])* | total u64
// A JSON text never begins with that magic, so a reader tells the two forms
// apart by their first bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/hash.h"
#include "lib/error.h"

namespace trov::local {

class LocalStore;

inline constexpr size_t PARTS_FROM = 256 * 1024;

// The parts' boundaries of a text: the end offset of each part, in order
// (the last is the text's size). Parts are 16 KiB to 256 KiB, 64 KiB on
// average.
std::vector<size_t> text_cuts(std::string_view text);

// How a text is stored, worked out without the store: its pieces (the
// text whole when short, else its parts then the joining blob), their ids,
// and the id that names the text.
struct TextPlan {
  std::string_view text;
  std::vector<std::string_view> pieces;  // views of `text`, and of `join`
  std::vector<Hash> ids;                 // of each piece
  Bytes join;                            // the joining blob of a long text
  Hash id;
  TextPlan() = default;
  TextPlan(TextPlan&&) noexcept;
  TextPlan& operator=(TextPlan&&) noexcept;
  TextPlan(const TextPlan&) = delete;
  TextPlan& operator=(const TextPlan&) = delete;
};
// Hashed on all cores.
TextPlan plan_text(std::string_view text);

// Stores each text (in the caller's transaction), the blobs the store lacks
// hashed and compressed on all cores; the ids that name them, in order.
client::Result<std::vector<Hash>> put_texts(const LocalStore& store, const std::vector<std::string_view>& texts);

// A long text's parts as its plan cuts them: the end of each in the text,
// and its id.
struct TextParts {
  std::vector<size_t> ends;
  std::vector<Hash> ids;
  bool operator==(const TextParts&) const = default;
};
// Empty for a text stored whole.
TextParts parts_of(const TextPlan& plan);

// A long text's parts by their sizes (4 bytes each, little-endian), as a
// record's row keeps them beside their join; and back, the ids from the
// join (none when the two do not agree).
Bytes encode_part_sizes(const TextParts& parts);
std::optional<TextParts> parts_from_sizes(std::string_view join, BytesView sizes);

// plan_text(text), given an earlier text (as pieces one after another) and
// its parts: the parts that lie unchanged in the text are taken as they
// were, only those around the changes cut and hashed. The earlier bytes
// are looked for where they were and, for a change of length, where they
// are from the end; `offsets`, when given, says instead where in the text
// they may lie (the position in it minus the one in the earlier text),
// for a text that holds much of another elsewhere.
TextPlan plan_text_after(std::string_view text, std::span<const std::string_view> was, const TextParts& parts,
                         std::span<const int64_t> offsets = {});

// Whether the text that is `pieces` one after another has these parts:
// cut at their ends, its bytes hash to their ids.
bool text_has_parts(std::span<const std::string_view> pieces, const TextParts& parts);

// What a plan names that the store lacks, stored (in the caller's
// transaction), compressed on all cores.
client::Result<void> put_plans(const LocalStore& store, std::span<const TextPlan* const> plans);

// The joining blob plan_text would make for the text that is `pieces` one
// after another, made without putting the text together; empty for a text
// too short to be cut.
Bytes join_of_pieces(std::span<const std::string_view> pieces);

// Whether bytes are a joining blob (by their first bytes).
bool is_joined(std::string_view bytes);
// The part ids a joining blob names; none when it does not read.
std::optional<std::vector<Hash>> joined_part_ids(std::string_view join);
// The text a joining blob names, its parts decoded on all cores; none when
// the store lacks one of them.
client::Result<std::optional<std::string>> read_joined(const LocalStore& store, std::string_view join);

// Plans made ahead, offered to put_texts on this thread for the time this
// object lives: a text that lies where a plan's text lies, with its size,
// is stored as planned rather than cut and hashed again. The offerer keeps
// the texts alive and unchanged meanwhile. `record` plans the texts its undo
// point stores while it works out the changes.
class OfferPlans {
 public:
  explicit OfferPlans(const std::vector<TextPlan>* plans);
  ~OfferPlans();
  OfferPlans(const OfferPlans&) = delete;
  OfferPlans& operator=(const OfferPlans&) = delete;

 private:
  const std::vector<TextPlan>* was_;
};

// The text an id names in either form; none when the object or one of its
// parts is missing.
client::Result<std::optional<Bytes>> get_text(const LocalStore& store, const Hash& id);

// The ids of the parts a joining blob names (empty for a blob that is not
// one, or that the store lacks).
client::Result<std::vector<Hash>> text_part_ids(const LocalStore& store, const Hash& id);

}  // namespace trov::local
