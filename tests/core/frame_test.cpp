/*
 * Writes objects as a stream of frames, reads the stream back, then damages single bytes to see
 * which check answers. A frame carries a kind, an id and a length ahead of its data, and the
 * reader recomputes the id from kind and data. The failure cases also fix the order of the checks,
 * because some inputs break more than one rule.
 */
#include <gtest/gtest.h>

#include "core/frame.h"

namespace trov::object {
namespace {

std::string err(const CoreResult<std::vector<ObjectFrame>>& r) {
  EXPECT_FALSE(r.has_value());
  // Returning a marker on success lets the caller's text comparison fail without touching an error
  // that does not exist.
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Corrupt);
  return r.error().display();
}

Bytes frame_of(ObjectKind kind, BytesView data) {
  Bytes out;
  write_frame(out, kind, hash_object(kind, data), data);
  return out;
}

TEST(ObjectFrames, WriteAndReadBack) {
  const std::vector<std::pair<ObjectKind, Bytes>> objects = {
      {ObjectKind::Blob, "hello"},
      {ObjectKind::Tree, "trov-tree 2\n\x00"},
      {ObjectKind::Change, Bytes(1000, 'c')},
      {ObjectKind::Graph, ""},
      {ObjectKind::Blob, "hello"},  // repeats are kept
  };
  Bytes stream;
  for (const auto& [k, d] : objects) write_frame(stream, k, hash_object(k, d), d);

  // The header is 1 kind byte, 32 id bytes and 8 length bytes, most significant first. The length
  // therefore starts at offset 33 and the data at 41.
  Bytes blob = frame_of(ObjectKind::Blob, "hello");
  EXPECT_EQ(blob.size(), 41u + 5);
  EXPECT_EQ(blob[0], 1);
  EXPECT_EQ(blob.substr(33, 8), Bytes("\0\0\0\0\0\0\0\x05", 8));

  auto frames = read_frames(stream);
  ASSERT_TRUE(frames.has_value()) << frames.error().display();
  ASSERT_EQ(frames->size(), objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ((*frames)[i].kind, objects[i].first);
    EXPECT_EQ((*frames)[i].data, objects[i].second);
    EXPECT_EQ((*frames)[i].id, hash_object(objects[i].first, objects[i].second));
  }
  EXPECT_TRUE(read_frames("")->empty());
  // An empty blob is valid: its id is the SHA-256 of nothing.
  EXPECT_EQ(read_frames(frame_of(ObjectKind::Blob, ""))->at(0).id, hash::blob_id(""));
}

TEST(ObjectFrames, Failures) {
  Bytes good = frame_of(ObjectKind::Blob, "hello");
  auto with_kind = [&](uint8_t k) {
    Bytes b = good;
    b[0] = static_cast<char>(k);
    return b;
  };
  Bytes long_len = good;
  // Offset 40 is the lowest length byte, so the header asks for 6 bytes while 5 follow.
  long_len[40] = 6;  // one more than the data
  Bytes huge_len = good;
  // The length becomes 2^64 - 1. Adding it to an offset would wrap, yet the result must still be
  // truncated data.
  for (int i = 33; i < 41; ++i) huge_len[i] = '\xFF';
  Bytes as_tree = good;  // the blob's bytes under the id they have as a tree
  {
    Hash tree_id = hash_object(ObjectKind::Tree, "hello");
    std::copy(tree_id.bytes.begin(), tree_id.bytes.end(), as_tree.begin() + 1);
  }
  // These 40 bytes are one short of a header and also carry kind 0.
  Bytes bad_kind_short = with_kind(0).substr(0, 40);

  struct Case {
    Bytes in;
    std::string text;
  };
  // A bad frame after a good one fails the whole read, as the cases starting with `good` show. In
  // the last case only the final data byte differs, so the kind and length pass and the hash check
  // decides.
  const Case cases[] = {
      {Bytes(40, '\x01'), "truncated object frame"},
      {good + Bytes(1, '\x01'), "truncated object frame"},
      {good + Bytes(40, '\x01'), "truncated object frame"},
      {bad_kind_short, "truncated object frame"},  // short header wins over the kind
      {with_kind(0), "unknown object kind 0"},
      {with_kind(5), "unknown object kind 5"},
      {with_kind(255) + "ignored", "unknown object kind 255"},
      {long_len, "truncated object data"},
      {huge_len, "truncated object data"},
      {as_tree, "object " + hash::short_hex(hash_object(ObjectKind::Tree, "hello")) + " does not match its hash"},
      {good + with_kind(1).substr(0, 41) + "hellO", "object " + hash::short_hex(hash::blob_id("hello")) + " does not match its hash"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(read_frames(c.in)), c.text) << c.text;
}

}  // namespace
}  // namespace trov::object
