#pragma once

// `trov show`: a changeset, one of its versions, two versions compared, a
// mainline revision or a range of them.

#include <cstdint>
#include <optional>
#include <string>

#include "cli/commands/work.h"
#include "cli/context.h"
#include "cli/output.h"
#include "lib/api/show.h"

namespace trov::cli::cmd_work {

std::string file_change_line(const FileChange& change);
// Appends the Files section (and the diff block) to the text and the diff
// to the JSON object.
void files_section(const std::vector<FileChange>& changes, const std::optional<std::string>& diff, std::string& text,
                   Json& value);
std::string attestation_suffix(const std::string& title, uint64_t details_bytes);
std::string details_block(const std::string& label, const api::AttestationText& text);
CommandError message_error(std::string message);

// The texts and JSON of the three forms, without the parts fetched later
// (details, projections); `tasks` is the tasks section of a changeset.
CommandOutput render_show_changeset(const api::ShowChangeset& shown, const std::string& tasks);
CommandOutput render_show_revision(const api::ShowRevision& shown);
CommandOutput render_show_comparison(const std::string& rev, const api::ShowComparison& shown);
// The projections section of a changeset.
std::string projections_section(const std::vector<api::ProjectionInfo>& list);

CommandResult<CommandOutput> show(const Ctx& ctx, const commands::Show& args);

}  // namespace trov::cli::cmd_work
