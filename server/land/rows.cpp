/*
 * Shortens ids by passing their text form to the api helper.
 */
#include "server/land/rows.h"

#include "server/api/helpers.h"

namespace trov::ops {

std::string short_id(const Uuid& id) { return api::short_id(id.to_string()); }

}  // namespace trov::ops
