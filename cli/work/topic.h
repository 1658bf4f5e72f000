#pragma once

// `trov topic list`, `show`, `new` and `set`: topics, the named groups of
// changesets that land together or one at a time.

#include <string>
#include <vector>

#include "cli/commands/groups.h"
#include "cli/context.h"
#include "cli/output.h"
#include "api/topic.h"

namespace trov::cli::cmd_work {

std::string render_topic(const api::TopicInfo& topic);
std::string topic_dep_line(const api::TopicDep& dep);
std::string render_topic_list(const std::string& project, const std::vector<api::TopicInfo>& topics);
// The text of `topic new`: the started line, the topic and what to do next.
std::string render_topic_started(const api::TopicInfo& topic);

CommandResult<CommandOutput> topic_list(const Ctx& ctx);
CommandResult<CommandOutput> topic_show(const Ctx& ctx, const std::string& topic);
CommandResult<CommandOutput> topic_new(const Ctx& ctx, const commands::topic::New& args);
CommandResult<CommandOutput> topic_set(const Ctx& ctx, const commands::topic::Set& args);

// The handler of the `topic` group.
CommandResult<CommandOutput> topic(const Ctx& ctx, const commands::TopicCommand& command);

}  // namespace trov::cli::cmd_work
