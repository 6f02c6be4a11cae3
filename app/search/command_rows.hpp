// The search and statistics commands' rows in the command registry.
//
//   register_search_commands(registry);   // search, get_questions, subjects, facets, …
#pragma once

#include "app/dispatch/command_registry.hpp"

namespace kovrin::app {

// Adds search, get_questions, subjects, facets, accuracy_distribution,
// knowledge_point_aggregation, knowledge_point_trend and quality_matrix, in that order.
void register_search_commands(CommandRegistry& registry);

}  // namespace kovrin::app
