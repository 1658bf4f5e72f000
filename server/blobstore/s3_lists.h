#pragma once

// Pieces of the S3 and DynamoDB back ends of the blob store: the keys of one
// ListObjectsV2 answer, the query pairs of a signed request, and the texts of
// the lookups that find nothing.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trov::blobstore {

// The text of every <Key> element of a listing answer, in document order,
// with its first `strip` bytes removed (0 without a store prefix, else the
// prefix length plus 1). The text is taken as written: references are not
// decoded and nothing is trimmed; a key no longer than `strip` is empty.
std::vector<std::string> listed_keys(std::string_view body, size_t strip);

using QueryPair = std::pair<std::string, std::string>;

// Every name and value percent-encoded by the Signature Version 4 rule
// (A-Z, a-z, 0-9, "-", ".", "_", "~" stay; every other byte is "%XX").
std::vector<QueryPair> encode_query_pairs(const std::vector<QueryPair>& pairs);
// "name=value" per encoded pair ("name=" for an empty value).
std::vector<std::string> query_pair_texts(const std::vector<QueryPair>& encoded);

// A key read from the DynamoDB store that is not there.
std::string dynamodb_not_found(std::string_view key);
// A CreateSession answer without a required element.
std::string create_session_missing(std::string_view element);

}  // namespace trov::blobstore
