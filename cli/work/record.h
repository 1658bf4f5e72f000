#pragma once

// `trov new` and `trov record`, and the printers other commands share: an
// apply report, a record report and the conflicts section; and the read of
// one changeset from the server.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/work.h"
#include "cli/context.h"
#include "cli/output.h"
#include "core/file_change.h"
#include "core/uuid.h"
#include "api/changeset.h"
#include "lib/client.h"
#include "lib/local/changesets.h"
#include "lib/work/apply.h"
#include "lib/work/record.h"

namespace trov::cli::cmd_work {

CommandResult<CommandOutput> new_changeset(const Ctx& ctx, const commands::New& args);
CommandResult<CommandOutput> record(const Ctx& ctx, const commands::Record& args);

// "Applied `id` title (n files written).", the conflicts and next steps;
// a report that had to apply an earlier changeset first starts with the
// Applied line of the farthest one.
std::string print_applied(const record::ApplyOutcome& report);
// "Recorded n file(s) in `id` title" with its ending, the files, the
// warning and next steps.
std::string print_recorded(const local::LocalChangeset& changeset, const record::RecordReport& report);
// Empty for no conflicts.
std::string conflicts_section(const std::vector<Conflict>& conflicts);

// GET /projects/{project}/changesets/{id}, read as the server's record.
CommandResult<api::ChangesetInfo> fetch_changeset(client::Client& client, std::string_view project,
                                                  std::string_view id);

// The text up to the first line break (a trailing "\r" removed).
std::string first_line(std::string_view text);

// What the series check of a changeset that builds on another adds.
struct SeriesCheck {
  std::string text;
  bool needs_topic = false;
  bool needs_topic_description = false;
};
// Walks the series below `id` on the server, puts it into one topic where
// it can and says what is still missing; never fails (a failure becomes
// the "Could not check" note).
SeriesCheck series_check(client::Client& client, std::string_view project, const Uuid& id);

// The JSON of recorded files: [{path, kind}].
Json recorded_files_json(const std::vector<record::RecordedFile>& files);

}  // namespace trov::cli::cmd_work
