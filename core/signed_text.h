#pragma once

// The canonical texts that attestation and tag signatures cover. Every byte
// is part of the format: lines end in "\n", values are inserted as they are,
// ids are lowercase hex. Older versions stay accepted by verifiers, so each
// version keeps its own builder.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/hash.h"

namespace trov {

// SSH signature namespaces.
inline constexpr std::string_view ATTESTATION_NAMESPACE = "trov-attestation";
inline constexpr std::string_view TAG_NAMESPACE = "trov-tag";

// A changeset id: the 16 bytes of its UUID, written 8-4-4-4-12 in lowercase.
using ChangesetIdBytes = std::span<const uint8_t, 16>;

std::string format_attestation_text_v1(std::string_view project, ChangesetIdBytes changeset, uint32_t version,
                                       const Hash& content, std::string_view kind, bool passed);
std::string format_attestation_text_v2(ChangesetIdBytes changeset, uint32_t version, const Hash& content,
                                       std::string_view kind, bool passed);
std::string format_attestation_text_v3(ChangesetIdBytes changeset, uint32_t version, const Hash& content,
                                       std::string_view kind, bool passed, std::string_view title,
                                       const Hash& details_digest);

std::string format_revision_attestation_text_v1(std::string_view project, uint64_t seq, const Hash& tree,
                                                std::string_view kind, bool passed);
std::string format_revision_attestation_text_v2(uint64_t seq, const Hash& tree, std::string_view kind,
                                                bool passed);
std::string format_revision_attestation_text_v3(uint64_t seq, const Hash& tree, std::string_view kind,
                                                bool passed, std::string_view title, const Hash& details_digest);

std::string format_tag_text_v1(std::string_view project, std::string_view tag, uint64_t seq, const Hash& tree);
std::string format_tag_text_v2(std::string_view tag, uint64_t seq, const Hash& tree);

// True when the text has both a title and a details line (version 3).
bool has_title_details_lines(std::string_view text);

}  // namespace trov
