/*
 * Builds the action runtime. The read and mutation handler tables map action names to handler
 * objects, and a runtime combines them with the built-in registry, a child-scope factory and a
 * receipt sink. The file also collects the registry definitions of the command-line actions,
 * building a full runtime to do so.
 */
#include "handlers/builtin_handlers.h"

#include <memory>

#include "engine_common/active_child.h"
#include "handlers/archive_compress_handler.h"
#include "handlers/archive_extract_handler.h"
#include "handlers/archive_properties_handler.h"
#include "handlers/archive_list_handler.h"
#include "handlers/archive_test_handler.h"
#include "handlers/file_quarantine_handler.h"
#include "orvan/receipt_sink.h"
#include "platform/internal_fault.h"

namespace orvanta {

ReadHandlerTable register_read_handlers() {
  ReadHandlerTable table;
  // insert_or_assign keeps the last handler if a name is repeated. Each table is built fresh on
  // every call.
  table.insert_or_assign("archive.inspect", std::make_shared<handlers::ArchiveInspectHandler>());
  table.insert_or_assign("archive.list", std::make_shared<handlers::ArchiveListHandler>());
  table.insert_or_assign("archive.test", std::make_shared<handlers::ArchiveTestHandler>());
  return table;
}

MutationHandlerTable register_mutation_handlers() {
  MutationHandlerTable table;
  // One shared object serves both extraction actions.
  const auto extract = std::make_shared<handlers::ArchiveExtractHandler>();
  table.insert_or_assign("archive.extract", extract);
  table.insert_or_assign("archive.extract_selected", extract);
  table.insert_or_assign("archive.compress", std::make_shared<handlers::ArchiveCompressHandler>());
  table.insert_or_assign("file.quarantine", std::make_shared<handlers::FileQuarantineHandler>());
  return table;
}

ActionRuntime runtime_with_builtin_actions() {
  ActionRuntime runtime =
      new_action_runtime(builtin_action_registry(), std::make_shared<ActiveChildScopeFactory>());
  runtime.read_handlers = register_read_handlers();
  runtime.mutation_handlers = register_mutation_handlers();
  set_receipt_sink(runtime, receipt_store_init());
  return runtime;
}

std::vector<ActionDefinition> list_cli_action_descriptors() {
  // A whole runtime, receipt sink included, is built here only to read its registry.
  ActionRuntime runtime = runtime_with_builtin_actions();
  std::vector<ActionDefinition> descriptors;
  for (std::string_view name : CLI_ACTION_NAMES) {
    const ActionDefinition* definition = lookup_action(runtime.registry, name);
    // A command-line name with no registered definition throws InternalFault rather than being
    // skipped.
    if (definition == nullptr) {
      throw InternalFault("CLI_ACTION_NAMES は with_builtin_archive_actions の全 6 行と一致する");
    }
    descriptors.push_back(*definition);
  }
  return descriptors;
}

}  // namespace orvanta
