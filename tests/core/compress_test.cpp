#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/compress.h"

namespace trov::codec {
namespace {

Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n, '\0');
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

Bytes text_bytes(size_t n) {
  Bytes b;
  for (size_t i = 0; b.size() < n; ++i) b += "line " + std::to_string(i % 97) + " of some file\n";
  b.resize(n);
  return b;
}

std::string err(const CoreResult<Bytes>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? "<ok>" : r.error().display();
}

TEST(Compress, MaybeCompressThresholds) {
  struct Case {
    Bytes in;
    bool compressed;
  };
  const Case cases[] = {
      {Bytes(), false},
      {Bytes(63, '\0'), false},
      {Bytes(64, '\0'), true},
      {random_bytes(64, 1), false},
      {random_bytes(5000, 2), false},
      {text_bytes(5000), true},
  };
  for (const auto& c : cases) {
    StoredBytes s = maybe_compress(c.in);
    EXPECT_EQ(s.compressed, c.compressed) << c.in.size();
    if (!s.compressed) {
      EXPECT_EQ(s.bytes, c.in);
    } else {
      size_t n = c.in.size();
      EXPECT_LT(s.bytes.size(), n - n / 10);
      // One-shot frames record their size.
      EXPECT_EQ(ZSTD_getFrameContentSize(s.bytes.data(), s.bytes.size()), n);
    }
    auto back = decode_stored(s.bytes, s.compressed);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(Compress, DecodeStoredFailures) {
  EXPECT_EQ(err(decode_stored(Bytes(), true)), "corrupt zstd data: incomplete frame");
  auto plain = decode_stored("abc", false);
  EXPECT_EQ(*plain, "abc");
  auto e = decode_stored(Bytes(), true);
  EXPECT_EQ(e.error().kind(), CoreError::Kind::Corrupt);
}

TEST(Compress, StreamedFrameHasNoContentSize) {
  Bytes data = text_bytes(100000);
  auto z = compress_zstd(data);
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(ZSTD_getFrameContentSize(z->data(), z->size()), ZSTD_CONTENTSIZE_UNKNOWN);
  EXPECT_EQ(*zstd_decompress(*z), data);
  // The empty input is still one valid frame.
  auto empty = compress_zstd("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*zstd_decompress(*empty), "");
}

TEST(Compress, AWriterMakesOneFramePerFinishFromItsPieces) {
  // Pieces of every size, on the caller's thread and on zstd's own: each
  // finish gives one frame of exactly what went in since the last one.
  Bytes big = random_bytes(5 << 20, 9) + text_bytes(3 << 20);
  for (int workers : {0, 2}) {
    SCOPED_TRACE(workers);
    ZstdWriter w(workers);
    for (const Bytes& want : {big, Bytes(), text_bytes(1000)}) {
      for (size_t at = 0, step = 1; at < want.size(); at += step, step = step * 3 + 1)
        ASSERT_TRUE(w.add(BytesView(want).substr(at, step)));
      auto z = w.finish();
      ASSERT_TRUE(z) << z.error().display();
      EXPECT_EQ(ZSTD_findFrameCompressedSize(z->data(), z->size()), z->size());
      EXPECT_EQ(ZSTD_getFrameContentSize(z->data(), z->size()), ZSTD_CONTENTSIZE_UNKNOWN);
      EXPECT_EQ(*zstd_decompress(*z), want);
    }
  }
}

TEST(Compress, DecompressStreams) {
  Bytes a = text_bytes(3000), b = random_bytes(700, 3);
  Bytes two = *compress_zstd(a) + maybe_compress(b + b).bytes;
  EXPECT_EQ(*zstd_decompress(two), a + b + b);

  Bytes frame = *compress_zstd(a);
  struct Case {
    Bytes in;
    std::string text;
  };
  const Case cases[] = {
      {Bytes(), "corrupt zstd data: incomplete frame"},
      {frame.substr(0, frame.size() - 1), "corrupt zstd data: incomplete frame"},
      {frame.substr(0, 6), "corrupt zstd data: incomplete frame"},
      {Bytes("not zstd at all"), "corrupt zstd data: Unknown frame descriptor"},
      {frame + "x", "corrupt zstd data: Unknown frame descriptor"},
      {frame + Bytes(*compress_zstd("b")).substr(0, 5), "corrupt zstd data: incomplete frame"},
  };
  for (const auto& c : cases) {
    auto r = zstd_decompress(c.in);
    ASSERT_FALSE(r.has_value()) << c.in.size();
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(Compress, DecompressLimit) {
  Bytes data(1 << 20, 'a');
  Bytes z = *compress_zstd(data);
  EXPECT_LT(z.size(), 1000u);  // a tiny body that expands a lot
  EXPECT_EQ(zstd_decompress(z, data.size())->size(), data.size());
  EXPECT_EQ(err(zstd_decompress(z, data.size() - 1)), "compressed body expands past the size limit");
  EXPECT_EQ(err(zstd_decompress(z, 0)), "compressed body expands past the size limit");
  EXPECT_EQ(err(decode_stored(z, true, 4096)), "compressed body expands past the size limit");
  EXPECT_EQ(*zstd_decompress(*compress_zstd(""), 0), "");
}

// A frame of `blocks` run-length blocks of 128 KiB of 'a' that states no
// content size: a few bytes that expand to a lot.
Bytes rle_frame(size_t blocks) {
  Bytes f("\x28\xB5\x2F\xFD", 4);
  f += '\x00';  // no content size, not single-segment
  f += '\x38';  // window 128 KiB
  for (size_t i = 0; i < blocks; ++i) {
    uint32_t h = (i + 1 == blocks ? 1u : 0u) | (1u << 1) | (131072u << 3);
    f += static_cast<char>(h & 0xFF);
    f += static_cast<char>((h >> 8) & 0xFF);
    f += static_cast<char>((h >> 16) & 0xFF);
    f += 'a';
  }
  return f;
}

// Growing to the limit takes room for the limit, not for the next doubling
// past it: 400 MiB of output under a 300 MiB limit is refused while less
// than 650 MiB more address space is to be had.
TEST(CompressDeathTest, GrowthStopsAtTheLimit) {
  Bytes z = rle_frame(3200);
  ASSERT_LT(z.size(), 20000u);
  auto refuse_in_650_mib = [&] {
    size_t pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (650u << 20);
    setrlimit(RLIMIT_AS, &limit);
    auto r = zstd_decompress(z, 300u << 20);
    std::exit(!r && r.error().display() == "compressed body expands past the size limit" ? 0 : 1);
  };
  EXPECT_EXIT(refuse_in_650_mib(), ::testing::ExitedWithCode(0), "");
}

TEST(Compress, StoredFormsAreReadUnderTheirStatedSize) {
  Bytes a = text_bytes(5000), b = text_bytes(7000);
  // Two frames that each state their size: the sum is the need.
  EXPECT_EQ(*decode_stored(maybe_compress(a).bytes + maybe_compress(b).bytes, true), a + b);
  // A frame that states none is read under the limit given.
  Bytes z = rle_frame(8);
  EXPECT_EQ(decode_stored(z, true)->size(), 8u << 17);
  EXPECT_EQ(err(decode_stored(z, true, 4096)), "compressed body expands past the size limit");
}

TEST(Compress, ZstdErrorNamesTheError) {
  auto e = zstd_error(static_cast<size_t>(-ZSTD_error_corruption_detected));
  EXPECT_EQ(e.kind(), CoreError::Kind::Corrupt);
  EXPECT_EQ(e.display(), "zstd: Data corruption detected");
}

TEST(BlobDelta, ParseAndBuild) {
  Hash base;
  base.bytes.fill(0x5A);
  Bytes magic(BLOB_DELTA_MAGIC);

  EXPECT_FALSE(parse_blob_delta(magic.substr(0, 17))->has_value());
  EXPECT_FALSE(parse_blob_delta(Bytes(60, 'x'))->has_value());
  for (size_t n : {18, 30, 50}) {
    auto r = parse_blob_delta(magic + Bytes(n - 18, '\0'));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "truncated blob delta");
  }

  for (BytesView body : {BytesView(), BytesView("some body")}) {
    Bytes enc = build_blob_delta({base, 7, body});
    EXPECT_EQ(enc.size(), 51 + body.size());
    EXPECT_TRUE(is_blob_delta(enc));
    auto d = parse_blob_delta(enc);
    ASSERT_TRUE(d.has_value() && d->has_value());
    EXPECT_EQ((*d)->base, base);
    EXPECT_EQ((*d)->depth, 7);
    EXPECT_EQ((*d)->body, body);
  }
  // 51 bytes: an empty body, which cannot be applied.
  auto d = *parse_blob_delta(build_blob_delta({base, 1, {}}));
  EXPECT_EQ(err(apply_blob_delta("base", d->body)), "blob delta has no valid content size");

  EXPECT_FALSE(is_blob_delta(*compress_zstd("x")));
  EXPECT_FALSE(is_blob_delta(maybe_compress(Bytes(100, 'q')).bytes));
}

TEST(BlobDelta, RoundTrip) {
  Bytes base = text_bytes(20000);
  Bytes changed = base;
  changed.replace(5000, 10, "EDITED HERE");
  changed += "tail\n";
  auto body = compress_delta_body(base, changed);
  ASSERT_TRUE(body.has_value());
  EXPECT_LT(body->size(), 200u);
  EXPECT_EQ(*apply_blob_delta(base, *body), changed);

  // Against a wrong base of the same length: an error or other content.
  Bytes other = text_bytes(20001).substr(1);
  auto wrong = apply_blob_delta(other, *body);
  if (wrong) {
    EXPECT_NE(*wrong, changed);
  }

  // Empty base and empty content work.
  EXPECT_EQ(*apply_blob_delta("", *compress_delta_body("", "abc")), "abc");
  EXPECT_EQ(*apply_blob_delta("abc", *compress_delta_body("abc", "")), "");
}

TEST(BlobDelta, RefusesStreamedFramesAndBadHeaders) {
  EXPECT_EQ(err(apply_blob_delta("", *compress_zstd("no size in this frame"))), "blob delta has no valid content size");
  EXPECT_EQ(err(apply_blob_delta("", "garbage")), "blob delta has no valid content size");
  // A frame that states more than 8 MiB is refused before anything is allocated.
  Bytes big(BLOB_DELTA_LIMIT + 1, '\0');
  Bytes z = maybe_compress(big).bytes;
  EXPECT_EQ(err(apply_blob_delta("", z)), "blob delta has no valid content size");
}

TEST(BlobDelta, SizeLimits) {
  Bytes limit(BLOB_DELTA_LIMIT, 'a');
  Bytes over(BLOB_DELTA_LIMIT + 1, 'a');
  auto ok = compress_delta_body(limit, limit);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(*apply_blob_delta(limit, *ok), limit);
  for (auto r : {compress_delta_body(over, "x"), compress_delta_body("x", over)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Invalid);
    EXPECT_EQ(r.error().display(), "too large to store as a delta");
  }
}

}  // namespace
}  // namespace trov::codec
