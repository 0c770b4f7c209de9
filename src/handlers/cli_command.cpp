#include "handlers/cli_command.h"

#include "orvan/registry.h"

namespace orvanta {

std::string_view cli_command_action(const CliCommand& command) {
  // The command variants follow the built-in registration order of the command-line actions.
  return kBuiltinActionNames[command.index()];
}

}  // namespace orvanta
