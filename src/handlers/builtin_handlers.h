// The built-in action handlers and the runtime the program runs its requests in.
//
// `runtime_with_builtin_actions` builds a runtime whose registry holds the seven built-in
// definitions, whose handler tables are those of `register_read_handlers` and
// `register_mutation_handlers`, whose child scopes are the engines' reservation scopes, and whose
// receipt sink is the process-wide receipt log of the application-data folder. Six of the actions
// are reachable from the command line (`CLI_ACTION_NAMES`); "file.quarantine" is registered but
// is not one of them.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "orvan/action_handlers.h"
#include "orvan/action_runtime.h"
#include "orvan/registry.h"

namespace orvanta {

inline constexpr std::array<std::string_view, 6> CLI_ACTION_NAMES = {
    "archive.inspect", "archive.list",     "archive.test",
    "archive.extract", "archive.extract_selected", "archive.compress",
};

// The read handlers by action name: archive.inspect, archive.list, archive.test.
ReadHandlerTable register_read_handlers();
// The mutation handlers: archive.extract and archive.extract_selected (one shared object),
// archive.compress, file.quarantine.
MutationHandlerTable register_mutation_handlers();

// A new runtime for one request (see above). A built-in definition that fails the registry's
// validation is an internal fault.
ActionRuntime runtime_with_builtin_actions();

// The registered definitions of CLI_ACTION_NAMES, in that order.
std::vector<ActionDefinition> list_cli_action_descriptors();

}  // namespace orvanta
