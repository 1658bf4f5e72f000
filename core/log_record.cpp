/*
 * Turns log records into bytes and back. Both directions walk the same visit of a record, Writer
 * appending each field and Reader filling it, so the field order is fixed in one place. The
 * field's type selects the codec call in each, and the two type chains have to agree. A detailed
 * record carries one more text after the visited fields, which the encode and decode functions
 * handle themselves. Reader keeps the first error until element() hands it on as a result.
 */
#include "core/log_record.h"

#include <type_traits>

#include "core/codec.h"

namespace trov::codec {

namespace {

constexpr const char* LABEL = "log record";
constexpr uint8_t FORMAT = 1;
constexpr uint8_t TAG_ATTESTATION_DETAILED = 17;
constexpr uint8_t TAG_TOPIC_ATTESTED_DETAILED = 18;

// These traits send options and lists to their own branches below; without them such a field would
// fall through to the visit branch, and the standard containers have no visit.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Appends each visited field in its record form.
struct Writer {
  Bytes& out;

  // The field's static type alone picks the form, and no type mark is written. Changing the type
  // of a record's field can therefore change the stored bytes and make older records unreadable.
  template <class T>
  Writer& operator()(const T& v) {
    if constexpr (std::is_same_v<T, uint64_t>) {
      write_record_varint(out, v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      write_record_varint(out, v);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      write_record_signed(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      write_record_bool(out, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      write_record_text(out, v);
    } else if constexpr (std::is_same_v<T, RawBytes>) {
      write_record_bytes(out, v.bytes);
    } else if constexpr (std::is_same_v<T, Hash>) {
      write_record_hash(out, v);
    } else if constexpr (std::is_same_v<T, Uuid>) {
      write_record_uuid(out, v);
    } else if constexpr (std::is_same_v<T, FileRef>) {
      write_record_file_ref(out, v);
    } else if constexpr (std::is_same_v<T, AttestationTarget>) {
      if (const auto* ver = std::get_if<VersionRef>(&v)) {
        write_record_u8(out, 0);
        (*this)(*ver);
      } else {
        write_record_u8(out, 1);
        write_record_varint(out, std::get<RevisionTarget>(v).seq);
      }
    } else if constexpr (is_optional<T>::value) {
      // The buffer argument is ignored because nested values go through this same Writer, which
      // already holds out.
      write_record_option(out, v, [this](Bytes&, const auto& inner) { (*this)(inner); });
    } else if constexpr (is_vector<T>::value) {
      write_record_list(out, v, [this](Bytes&, const auto& e) { (*this)(e); });
    } else {
      // visit is not const, since Reader fills fields through it. Writer takes each field by const
      // reference, so the cast changes nothing in the record.
      const_cast<T&>(v).visit(*this);
    }
    return *this;
  }
};

// The length of a default value's form: every value of T takes at least
// that many bytes (a variant whose default alternative is longer than another
// only makes the room reserved for a list smaller).
template <class T>
size_t smallest_encoding() {
  // Computed once for each T, on first use, by encoding a default value.
  static const size_t n = [] {
    Bytes out;
    T v{};
    Writer{out}(v);
    return out.size();
  }();
  return n;
}

// Reads each visited field; after the first failure it reads nothing more.
struct Reader {
  RecordReader& r;
  std::optional<CoreError> error;

  // Stores the value, or records the error and leaves `into` as it was.
  template <class T>
  bool set(CoreResult<T> got, T& into) {
    if (!got) {
      error = std::move(got).error();
      return false;
    }
    into = std::move(*got);
    return true;
  }

  template <class T>
  Reader& operator()(T& v) {
    if (error) return *this;
    if constexpr (std::is_same_v<T, uint64_t>) {
      set(read_record_varint(r), v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      set(read_record_u32(r), v);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      set(read_record_signed(r), v);
    } else if constexpr (std::is_same_v<T, bool>) {
      set(read_record_bool(r), v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      set(read_record_text(r), v);
    } else if constexpr (std::is_same_v<T, RawBytes>) {
      set(read_record_bytes(r), v.bytes);
    } else if constexpr (std::is_same_v<T, Hash>) {
      set(read_record_hash(r), v);
    } else if constexpr (std::is_same_v<T, Uuid>) {
      set(read_record_uuid(r), v);
    } else if constexpr (std::is_same_v<T, FileRef>) {
      set(read_record_file_ref(r), v);
    } else if constexpr (std::is_same_v<T, AttestationTarget>) {
      uint8_t which = 0;
      if (!set(read_record_u8(r), which)) return *this;
      if (which == 0) {
        VersionRef ref;
        (*this)(ref);
        // After a failed read this may assign a partly default value; that does not get out,
        // because element() drops the value when error is set.
        v = ref;
      } else if (which == 1) {
        RevisionTarget t;
        (*this)(t.seq);
        v = t;
      } else {
        error = r.fail("unknown attestation target " + std::to_string(which));
      }
    } else if constexpr (is_optional<T>::value) {
      using Inner = typename T::value_type;
      set(read_record_option(r, [this](RecordReader&) { return element<Inner>(); }), v);
    } else if constexpr (is_vector<T>::value) {
      using Elem = typename T::value_type;
      set(read_record_list(r, [this](RecordReader&) { return element<Elem>(); }, smallest_encoding<Elem>()), v);
    } else {
      v.visit(*this);
    }
    return *this;
  }

  // One value read as a unit, for options and lists.
  template <class T>
  CoreResult<T> element() {
    // The error is moved out and cleared, so that it travels as a result through the surrounding
    // option or list read. The set() around that read records it again, which stops the remaining
    // fields of the outer record.
    T value{};
    (*this)(value);
    if (error) {
      CoreError e = std::move(*error);
      error.reset();
      return std::unexpected(std::move(e));
    }
    return value;
  }
};

// The position of T in LogRecord, found at compile time. A type that is not an alternative fails
// to compile, as the search runs past the last index.
template <class T, size_t I = 0>
constexpr size_t index_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, LogRecord>, T>)
    return I;
  else
    return index_of<T, I + 1>();
}

// Turns the run-time index into a compile-time type by trying I = 0, 1, 2 and so on. Index 3
// passes three alternatives and then reads an AttestationAdded; an index past the last alternative
// ends in the error.
template <size_t I = 0>
CoreResult<LogRecord> read_kind(Reader& reader, size_t index) {
  if constexpr (I < std::variant_size_v<LogRecord>) {
    if (index == I) {
      auto v = reader.element<std::variant_alternative_t<I, LogRecord>>();
      if (!v) return std::unexpected(std::move(v).error());
      return LogRecord(std::in_place_index<I>, std::move(*v));
    }
    return read_kind<I + 1>(reader, index);
  } else {
    return std::unexpected(reader.r.fail("unknown record tag"));
  }
}

}  // namespace

uint8_t log_record_tag(const LogRecord& record) {
  if (const auto* a = std::get_if<AttestationAdded>(&record); a && !a->details.empty())
    return TAG_ATTESTATION_DETAILED;
  if (const auto* t = std::get_if<TopicAttested>(&record); t && !t->details.empty())
    return TAG_TOPIC_ATTESTED_DETAILED;
  // Landed is alternative 4 and so gets tag 5. Reordering the variant or inserting a kind in the
  // middle would change the meaning of stored tags.
  return static_cast<uint8_t>(record.index() + 1);
}

Bytes encode_log_record(const LogRecord& record) {
  Bytes out;
  write_record_u8(out, FORMAT);
  uint8_t tag = log_record_tag(record);
  write_record_u8(out, tag);
  Writer w{out};
  std::visit([&w](const auto& kind) { w(kind); }, record);
  // visit leaves `details` out, so it is appended here, after all other fields. The decoder has to
  // read it at the same point.
  if (tag == TAG_ATTESTATION_DETAILED) write_record_text(out, std::get<AttestationAdded>(record).details);
  if (tag == TAG_TOPIC_ATTESTED_DETAILED) write_record_text(out, std::get<TopicAttested>(record).details);
  return out;
}

CoreResult<LogRecord> decode_log_record(BytesView bytes) {
  RecordReader r(bytes, LABEL);
  // take_byte gives a bare byte with no result to test, so the end is checked before each call.
  if (r.at_end()) return std::unexpected(r.fail("truncated"));
  uint8_t format = r.take_byte();
  if (format != FORMAT) return std::unexpected(r.fail("unknown format " + std::to_string(format)));
  if (r.at_end()) return std::unexpected(r.fail("truncated"));
  uint8_t tag = r.take_byte();
  if (tag == 0 || tag > TAG_TOPIC_ATTESTED_DETAILED)
    return std::unexpected(r.fail("unknown record tag " + std::to_string(tag)));

  // Tags 17 and 18 have no alternative of their own: subtracting 1 would give 16 and 17, past the
  // last index, 15. They map back to the kinds whose plain tags are 4 and 16.
  size_t index = tag == TAG_ATTESTATION_DETAILED      ? index_of<AttestationAdded>()
                 : tag == TAG_TOPIC_ATTESTED_DETAILED ? index_of<TopicAttested>()
                                                      : size_t{tag} - 1u;
  // Reader works on r by reference, so the details text below is read from where the visited
  // fields ended.
  Reader reader{r, std::nullopt};
  LogRecord record = TROV_TRY(read_kind(reader, index));
  if (tag == TAG_ATTESTATION_DETAILED) std::get<AttestationAdded>(record).details = TROV_TRY(read_record_text(r));
  if (tag == TAG_TOPIC_ATTESTED_DETAILED) std::get<TopicAttested>(record).details = TROV_TRY(read_record_text(r));
  // Leftover bytes mean that the tag and the content disagree, for example a details text under a
  // plain tag.
  if (!r.at_end()) return std::unexpected(r.fail("trailing bytes"));
  return record;
}

}  // namespace trov::codec
