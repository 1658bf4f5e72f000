/*
 * Checks the pack format down to its bytes: building a pack from objects and delta hints, reading
 * it back through its index, and refusing damaged input. Packs come from pack::build, or from a
 * PackWriter driven by hand where a test needs an exact layout. They are read back by slicing the
 * pack at each index entry's offset and size, and several are also written to disk for `git
 * verify-pack`, so git has to be installed. The last tests cover the list entry and hint encodings
 * and the blob store keys.
 */
#include "server/store/pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "core/git_delta.h"

#include "server/store/errors.h"
#include "tests/store/pack_fixture.h"
#include "tests/temp_dir.h"

namespace trov {
namespace {

using pack::BuiltPack;
using pack::DeltaHint;
using test::Blobs;

// Takes ints because values from 0x80 up do not fit a signed char in a braced list, and keeps zero
// bytes, which would end a plain string literal.
Bytes hex_bytes(std::initializer_list<int> v) {
  Bytes b;
  for (int c : v) b.push_back(char(c));
  return b;
}

// Item id -> (is delta, entry) of a built pack, read back through its index.
std::map<Hash, pack::PackEntry> entries_of(const BuiltPack& p) {
  auto idx = pack::parse_index(p.sidx);
  EXPECT_TRUE(idx) << idx.error().display();
  std::map<Hash, pack::PackEntry> out;
  for (const auto& e : idx->entries) {
    auto pe = pack::parse_entry(BytesView(p.pack).substr(e.offset, e.size));
    EXPECT_TRUE(pe) << pe.error().display();
    out[e.id] = *pe;
  }
  return out;
}

TEST(PackFormat, EntryHeadersAndDeltaOffsetsMatchGitsEncoding) {
  EXPECT_EQ(pack::entry_header(3, 15), hex_bytes({0x3F}));
  // 16 does not fit the four size bits of the first byte, so the top bit is set and the rest
  // follows: 0xB0 is continue, type 3, low bits 0, and then 0x01 is 16 >> 4.
  EXPECT_EQ(pack::entry_header(3, 16), hex_bytes({0xB0, 0x01}));
  EXPECT_EQ(pack::entry_header(6, 5), hex_bytes({0x65}));
  EXPECT_EQ(pack::encode_offset(127), hex_bytes({0x7F}));
  EXPECT_EQ(pack::encode_offset(128), hex_bytes({0x80, 0x00}));
  // Each continued byte counts one more than its seven bits, so no offset has two spellings: 0xFF
  // 0x7F is (127 + 1) x 128 + 127 = 16511, the largest for two bytes, and 16512 needs three.
  EXPECT_EQ(pack::encode_offset(16511), hex_bytes({0xFF, 0x7F}));
  EXPECT_EQ(pack::encode_offset(16512), hex_bytes({0x80, 0x80, 0x00}));

  // The writer's first entry starts right after the 12-byte header.
  for (auto [size, first] : {std::pair{15, Bytes("\x3f")}, std::pair{16, hex_bytes({0xB0, 0x01})}}) {
    pack::PackWriter w;
    Bytes data(size, 'x');
    ASSERT_TRUE(w.add_full(hash::blob_id(data), 1, data));
    BuiltPack p = std::move(w).finish();
    EXPECT_EQ(p.pack.substr(12, first.size()), first);
  }
}

TEST(PackFormat, DeltaDistancesReadBackThroughTheWriter) {
  // A delta entry placed exactly `want` bytes after its base: a filler entry
  // between them is sized to make the distance exact.
  Bytes base = test::random_bytes(100, 7);
  for (uint64_t want : {127u, 128u, 16511u, 16512u}) {
    bool found = false;
    // The base entry takes a little over 100 bytes, and headers and zlib framing add some more, so
    // the search starts 160 below the wanted distance and adds one filler byte at a time until the
    // sum fits.
    for (size_t pad = want > 160 ? want - 160 : 0; pad < want && !found; ++pad) {
      pack::PackWriter w;
      ASSERT_TRUE(w.add_full(hash::blob_id(base), 1, base));
      if (pad) {
        Bytes filler = test::random_bytes(pad, 9);
        ASSERT_TRUE(w.add_full(hash::blob_id(filler), 1, filler));
      }
      // The base starts at byte 12, right after the pack header, so this is the distance the next
      // entry would have from it.
      if (w.size() - 12 != want) continue;
      found = true;
      Bytes target = base + "tail";
      Bytes delta = *gitdelta::make_delta(base, target);
      uint64_t at = w.size();
      ASSERT_TRUE(*w.add_delta(hash::blob_id(target), 1, target, hash::blob_id(base), delta));
      BuiltPack p = std::move(w).finish();
      auto e = entries_of(p)[hash::blob_id(target)];
      EXPECT_TRUE(e.is_delta);
      EXPECT_EQ(e.distance, want);
      // The delta is under 16 bytes, so its entry header is one byte and the encoded distance
      // starts at `at` + 1.
      EXPECT_EQ(p.pack.substr(at + 1, pack::encode_offset(want).size()), pack::encode_offset(want));
      test::TempDir dir;
      EXPECT_EQ(test::verify_pack(dir.path(), p).status, 0);
    }
    EXPECT_TRUE(found) << want;
  }
}

TEST(PackFormat, EmptyPackHasFixedSizesAndGitAcceptsIt) {
  BuiltPack p = *pack::build({}, {}, true, [](size_t) -> CoreResult<Bytes> { return Bytes(); });
  // 32 is the 12-byte header and a 20-byte SHA-1 trailer. The git index is 8 bytes of header, 256
  // counts of 4 bytes and two 20-byte sums: 8 + 1024 + 40 = 1072. The .sidx is a 40-byte header
  // and a 32-byte SHA-256: 72.
  EXPECT_EQ(p.pack.size(), 32u);
  EXPECT_EQ(p.pack.substr(0, 12), Bytes("PACK\0\0\0\2\0\0\0\0", 12));
  EXPECT_EQ(p.idx.size(), 1072u);
  EXPECT_EQ(p.sidx.size(), 72u);
  EXPECT_EQ(p.name.size(), 40u);
  EXPECT_EQ(p.object_count, 0u);
  auto idx = pack::parse_index(p.sidx);
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->entries.empty());
  EXPECT_EQ(idx->pack_length, 32u);
  EXPECT_EQ(idx->name, p.name);
  test::TempDir dir;
  auto v = test::verify_pack(dir.path(), p);
  EXPECT_EQ(v.status, 0) << v.output;
}

TEST(PackFormat, GitVerifiesPacksWithDeltasAndEveryItemReadsBack) {
  Blobs b;
  auto vs = test::versions(6, 5000, 11);
  for (auto& v : vs) b.add(v);
  b.add("a tree's bytes", 2);
  b.add("a record's bytes, kind 200", 1);
  // The kind is changed after the id was taken as a blob hash. A record is left out of
  // object_count, so these eight items count as 7, yet it has its index entry.
  b.objects.back().kind = pack::KIND_RECORD;
  std::vector<DeltaHint> hints;
  for (size_t i = 1; i < vs.size(); ++i) hints.push_back({b.objects[i].id, b.objects[i - 1].id});
  auto p = pack::build(b.objects, hints, true, b.loader());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->object_count, 7u);
  test::TempDir dir;
  auto v = test::verify_pack(dir.path(), *p);
  ASSERT_EQ(v.status, 0) << v.output;
  EXPECT_NE(v.output.find("chain length = 5: 1 object"), std::string::npos) << v.output;
  EXPECT_NE(v.output.find(": ok"), std::string::npos);

  auto idx = *pack::parse_index(p->sidx);
  ASSERT_EQ(idx.entries.size(), b.objects.size());
  EXPECT_TRUE(std::is_sorted(idx.entries.begin(), idx.entries.end(),
                             [](const auto& x, const auto& y) { return x.id < y.id; }));
  auto entries = entries_of(*p);
  for (size_t i = 0; i < b.objects.size(); ++i) {
    const auto& e = entries[b.objects[i].id];
    EXPECT_EQ(e.is_delta, i >= 1 && i < vs.size()) << i;
    auto kind = std::find_if(idx.entries.begin(), idx.entries.end(), [&](auto& x) { return x.id == b.objects[i].id; });
    EXPECT_EQ(kind->kind, b.objects[i].kind);
  }
}

TEST(PackBuild, ThirteenBlobChainIsCutAfterTenDeltasInAnyHintOrder) {
  Blobs b;
  for (auto& v : test::versions(13, 4000, 5)) b.add(v);
  std::vector<DeltaHint> forward;
  for (size_t i = 1; i < 13; ++i) forward.push_back({b.objects[i].id, b.objects[i - 1].id});
  auto backward = forward;
  std::reverse(backward.begin(), backward.end());
  auto middle = forward;
  // The list now starts with the hint of version 6 on version 5, so neither end of the chain comes
  // first.
  std::rotate(middle.begin(), middle.begin() + 5, middle.end());
  for (const auto& hints : {forward, backward, middle}) {
    auto p = pack::build(b.objects, hints, true, b.loader());
    ASSERT_TRUE(p);
    auto entries = entries_of(*p);
    std::string shape;
    for (const auto& o : b.objects) shape += entries[o.id].is_delta ? 'd' : 'F';
    // Version 0 is whole, 1 to 10 are deltas, 11 would be the eleventh in a row and is written
    // whole, and 12 is a delta on 11.
    EXPECT_EQ(shape, "FddddddddddFd");
    test::TempDir dir;
    EXPECT_EQ(test::verify_pack(dir.path(), *p).status, 0);
  }
}

TEST(PackBuild, HintsAreUsedCarriedOrDroppedByWhereTheirEndsAre) {
  Blobs b;
  auto vs = test::versions(2, 3000, 21);
  b.add(vs[0]);
  b.add(vs[1]);
  b.add(Bytes(300, 't'), 2);
  Hash outside = hash::blob_id("elsewhere");
  Hash a = b.objects[0].id, bb = b.objects[1].id, tree = b.objects[2].id;
  std::vector<DeltaHint> hints = {
      {a, bb}, {bb, a},           // a cycle between listed blobs: one becomes a delta
      {tree, a},                  // not two blobs: dropped
      {bb, outside}, {outside, a}, {bb, outside},  // an end outside: carried, once
  };
  auto p = pack::build(b.objects, hints, true, b.loader());
  ASSERT_TRUE(p);
  auto entries = entries_of(*p);
  // Which of the two becomes the delta is left open; two deltas on each other could not be read.
  EXPECT_EQ(entries[a].is_delta + entries[bb].is_delta, 1);
  EXPECT_EQ(p->object_count, 3u);
  auto idx = *pack::parse_index(p->sidx);
  auto hints_entry = std::find_if(idx.entries.begin(), idx.entries.end(),
                                  [](auto& e) { return e.kind == pack::KIND_HINTS; });
  ASSERT_NE(hints_entry, idx.entries.end());
  Bytes content = entries[hints_entry->id].data;
  // The carried hints are an item of the pack with an id made from their content, and they are not
  // in object_count.
  EXPECT_EQ(hints_entry->id, pack::hints_id(content));
  auto carried = *pack::parse_hints(content);
  std::vector<DeltaHint> want = {{bb, outside}, {outside, a}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(carried, want);

  // Deltas off: the in-pack pairs vanish, the others are still carried.
  auto plain = pack::build(b.objects, hints, false, b.loader());
  auto pe = entries_of(*plain);
  EXPECT_FALSE(pe[a].is_delta || pe[bb].is_delta);
  EXPECT_EQ(pack::parse_index(plain->sidx)->entries.size(), 4u);

  // No objects, only hints: a pack of the hints item alone, no objects.
  auto only = pack::build({}, {{a, bb}}, true, b.loader());
  // Neither end of the pair is in the empty object list, so the hint counts as outside and is
  // carried.
  EXPECT_EQ(only->object_count, 0u);
  EXPECT_EQ(pack::parse_index(only->sidx)->entries.size(), 1u);
}

TEST(PackBuild, OnlyBlobsUpToEightMiBBecomeDeltas) {
  Bytes base = test::random_bytes(pack::DELTA_LIMIT, 3);
  // Base and target both sit exactly at the limit and still form a delta; one byte more on the
  // target alone prevents it.
  Bytes same_size = base;
  same_size[100] ^= 1;
  Bytes over = base + "x";
  for (auto [target, delta] : {std::pair{same_size, true}, std::pair{over, false}}) {
    Blobs b;
    b.add(base);
    b.add(target);
    auto p = pack::build(b.objects, {{b.objects[1].id, b.objects[0].id}}, true, b.loader());
    ASSERT_TRUE(p);
    EXPECT_EQ(entries_of(*p)[b.objects[1].id].is_delta, delta);
  }
}

TEST(PackBuild, WholeEntriesMadeSideBySideGiveThePackOfOneWriter) {
  // Enough whole entries to fill several windows, a delta pair in the
  // middle (its base listed after it) and a repeated id: the pack must be
  // byte for byte the one a single writer makes entry by entry.
  Blobs b;
  for (int i = 0; i < 40; ++i) b.add(test::random_bytes(size_t(700000 + i * 1013), uint32_t(i)));
  auto vs = test::versions(2, 6000, 77);
  b.add(vs[1]);
  b.add(vs[0]);
  for (int i = 40; i < 50; ++i) b.add(Bytes(size_t(300000 + i), char('a' + i % 26)));
  // A repeat of object 3 under the same id; the comparison below requires build to treat it just
  // as add_full does.
  b.objects.push_back(b.objects[3]);
  b.data.push_back(b.data[3]);
  size_t delta = 40, base = 41;
  auto p = pack::build(b.objects, {{b.objects[delta].id, b.objects[base].id}}, true, b.loader());
  ASSERT_TRUE(p) << p.error().display();

  pack::PackWriter w;
  for (size_t i = 0; i < delta; ++i) ASSERT_TRUE(w.add_full(b.objects[i].id, 1, b.data[i]));
  // The base goes before its delta, since an offset delta can only point back to an earlier entry;
  // build has to swap the listed order of 40 and 41 in the same way.
  ASSERT_TRUE(w.add_full(b.objects[base].id, 1, b.data[base]));
  Bytes d = *gitdelta::make_delta(b.data[base], b.data[delta]);
  ASSERT_TRUE(*w.add_delta(b.objects[delta].id, 1, b.data[delta], b.objects[base].id, d));
  for (size_t i = base + 1; i < b.objects.size(); ++i) ASSERT_TRUE(w.add_full(b.objects[i].id, 1, b.data[i]));
  BuiltPack one = std::move(w).finish();
  EXPECT_EQ(p->pack, one.pack);
  EXPECT_EQ(p->idx, one.idx);
  EXPECT_EQ(p->name, one.name);
  test::TempDir dir;
  auto v = test::verify_pack(dir.path(), *p);
  EXPECT_EQ(v.status, 0) << v.output;
}

TEST(PackBuild, LoadErrorsEndTheBuild) {
  Blobs b;
  b.add("one");
  auto p = pack::build(b.objects, {}, true, [](size_t) -> CoreResult<Bytes> {
    return std::unexpected(CoreError::corrupt("cannot read"));
  });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().display(), "cannot read");
}

TEST(PackIndexReader, RefusesDamagedIndexes) {
  Blobs b;
  b.add("x");
  b.add("y");
  BuiltPack p = *pack::build(b.objects, {}, true, b.loader());
  // Writes a matching SHA-256 over all but the last 32 bytes, so damaged bytes pass the checksum
  // and reach the checks behind it.
  auto reseal = [](Bytes s) {
    Hash h = hash::sha256(BytesView(s).substr(0, s.size() - 32));
    std::memcpy(s.data() + s.size() - 32, h.bytes.data(), 32);
    return s;
  };
  auto msg = [](BytesView s) {
    auto r = pack::parse_index(s);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(msg(p.sidx), "ok");
  EXPECT_EQ(msg(BytesView(p.sidx).substr(0, 51)), "not a pack index (.sidx)");
  // Byte 0 is looked at before the checksum and has its own message; a flip at the other places is
  // caught by the checksum, whatever field it hits.
  for (size_t i : {0u, 4u, 9u, 40u, 100u}) {
    Bytes bad = p.sidx;
    bad[i] ^= 0x20;
    EXPECT_EQ(msg(bad), i == 0 ? "not a pack index (.sidx)" : "pack index (.sidx) checksum mismatch") << i;
  }
  Bytes fmt3 = p.sidx;
  fmt3[4] = 3;
  EXPECT_EQ(msg(reseal(fmt3)), "unknown git object format 3");
  // Two entries announced, 129 entry bytes present.
  Bytes short_entries = p.sidx.substr(0, 40) + Bytes(129, 'e') + Bytes(32, '\0');
  // An entry takes 65 bytes, so two need 130 and 129 is one short.
  EXPECT_EQ(msg(reseal(short_entries)), "pack index (.sidx) has 129 bytes of entries for 2");
  // 52 bytes that pass the checksum but cannot hold a header.
  Bytes tiny = p.sidx.substr(0, 20) + Bytes(32, '\0');
  EXPECT_NE(msg(reseal(tiny)), "ok");
}

TEST(PackEntryReader, RefusesMalformedEntries) {
  auto msg = [](BytesView e) {
    auto r = pack::parse_entry(e);
    return r ? std::string("ok") : store::error_chain(r.error());
  };
  EXPECT_EQ(msg(""), "an empty pack entry");
  // 0xB5 is type 3 with the continue bit set and nothing after it; 0x65 is an offset delta, type
  // 6, without its offset.
  EXPECT_EQ(msg("\xb5"), "a truncated pack entry header");
  EXPECT_EQ(msg("\x65"), "a truncated delta offset");
  EXPECT_EQ(msg("\x25"), "pack entry of type 2, not a blob or an offset delta");
  EXPECT_EQ(msg(Bytes("\x35", 1) + "garbage"), msg(Bytes("\x35", 1) + "garbage"));
  EXPECT_TRUE(msg(Bytes("\x35", 1) + "garbage").starts_with("reading a pack entry: "));
  // A header that claims 5 bytes over a stream of 3.
  pack::PackWriter w;
  ASSERT_TRUE(w.add_full(hash::blob_id("abc"), 1, "abc"));
  BuiltPack p = std::move(w).finish();
  Bytes e = p.pack.substr(12, p.pack.size() - 12 - 20);
  EXPECT_EQ(*pack::read_full_entry(e), "abc");
  // 0x33 becomes 0x35: still a blob, but the size bits say 5 while the stream gives 3.
  e[0] = 0x35;
  EXPECT_EQ(msg(e), "pack entry is 3 bytes, its header says 5");
  // A header claiming an absurd size does not reserve it.
  Bytes huge = hex_bytes({0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}) + e.substr(1);
  // Four size bits, six groups of seven and four more are 50 ones: a claimed size of 2^50 - 1
  // bytes, about a pebibyte, over a stream of 3.
  EXPECT_NE(msg(huge), "ok");
}

TEST(PackListEntry, PlainAndRepackEntriesRoundTrip) {
  Blobs b;
  b.add("x");
  BuiltPack p = *pack::build(b.objects, {}, true, b.loader());
  // With nothing replaced the entry is the index itself; only a repack entry puts "TSR1" and the
  // names in front of it.
  EXPECT_EQ(pack::encode_list_entry({}, p.sidx), p.sidx);
  auto plain = pack::parse_list_entry(p.sidx);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->replaced.empty());
  EXPECT_EQ(plain->index.name, p.name);

  std::vector<std::string> names = {std::string(40, 'a'), std::string(40, 'b')};
  auto rep = pack::parse_list_entry(pack::encode_list_entry(names, p.sidx));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->replaced, names);
  EXPECT_EQ(rep->index.entries.size(), 1u);

  // M = 0 written by hand: "TSR1", four zero bytes, the index.
  auto zero = pack::parse_list_entry(Bytes("TSR1\0\0\0\0", 8) + p.sidx);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->replaced.empty());

  auto msg = [](BytesView e) {
    auto r = pack::parse_list_entry(e);
    return r ? std::string("ok") : store::error_chain(r.error());
  };
  EXPECT_EQ(msg("TSR1\0\0\0"), "a truncated repack entry");
  EXPECT_EQ(msg(Bytes("TSR1\0\0\0\1\x28", 9) + "0123456789"), "a truncated repack entry");
  EXPECT_EQ(msg(Bytes("TSR1\0\0\0\1\2\xff\xfe", 11) + p.sidx), "a pack name: invalid UTF-8");
}

TEST(PackHints, ContentIsPairsOfSixtyFourBytes) {
  EXPECT_EQ(pack::parse_hints(Bytes(65, 'x')).error().display(), "delta hints of 65 bytes");
  auto [id, content] = pack::encode_hints({{hash::blob_id("a"), hash::blob_id("b")}});
  EXPECT_EQ(content.size(), 64u);
  // The id is hashed over a prefix whose 11 bytes include the closing zero, so it differs from the
  // plain hash of the same content.
  EXPECT_EQ(id, hash::sha256(Bytes("trov-hints\0", 11) + content));
}

TEST(PackKeys, BlobStoreKeysFollowTheirTemplates) {
  EXPECT_EQ(pack::pack_file_key(7, "abc", "pack"), "p/7/pack/f-abc.pack");
  // Padded to 20 digits, the length of the largest 64-bit number, so keys sort as text in list
  // order.
  EXPECT_EQ(pack::pack_list_key(7, 12), "p/7/packs/00000000000000000012");
}

}  // namespace
}  // namespace trov
