#pragma once

// The canonical texts that attestation and tag signatures cover. Every byte
// is part of the format: lines end in "\n", values are inserted as they are,
// ids are lowercase hex (changeset ids hyphenated 8-4-4-4-12). Older versions stay accepted by verifiers, so each
// version keeps its own builder.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/hash.h"
#include "core/uuid.h"

namespace trov {

// SSH signature namespaces.
inline constexpr std::string_view ATTESTATION_NAMESPACE = "trov-attestation";
inline constexpr std::string_view TAG_NAMESPACE = "trov-tag";

std::string format_attestation_text_v1(std::string_view project, const Uuid& changeset, uint32_t version,
                                       const Hash& content, std::string_view kind, bool passed);
std::string format_attestation_text_v2(const Uuid& changeset, uint32_t version, const Hash& content,
                                       std::string_view kind, bool passed);
std::string format_attestation_text_v3(const Uuid& changeset, uint32_t version, const Hash& content,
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
