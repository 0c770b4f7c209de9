/*
 * Turns a parsed command line into one action request and runs it to a receipt. Each command
 * registers its resources in a fresh store, then the optional password, then the request id and
 * fixed members. Only after that does it build a new runtime, submit the request, and run the
 * attempt as a read or a mutation. Store and runtime failures become command-line errors with a
 * code and a category. While an attempt runs, its task sits in a process-wide slot under one mutex
 * so that a console event can cancel it; before any task was ever registered, a console event ends
 * the process.
 */
#include "handlers/cli_facade.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "handlers/builtin_handlers.h"
#include "orvan/action_runtime.h"
#include "orvan/archive_common.h"
#include "orvan/resource_store.h"
#include "safefs/extraction_conflicts.h"
#include "safefs/volume_names.h"

namespace orvanta {
namespace {

constexpr std::string_view kInvalidArguments = "cli.invalid_arguments";
constexpr std::string_view kCapabilityUnavailable = "cli.capability_unavailable";
constexpr std::string_view kResourceUnavailable = "archive.resource_unavailable";
constexpr std::string_view kDestinationUnsafe = "archive.destination_unsafe";
constexpr std::string_view kCompressOutputUnsafe = "archive.compress_output_unsafe";
constexpr std::string_view kCompressOutputExists = "archive.compress_output_exists";
constexpr std::string_view kRequestIdOrigin = "cli";
constexpr std::string_view kPasswordRef = "password";

CliError cli_error(std::string_view code, CliErrorCategory category) {
  return CliError{std::string(code), category, false};
}
CliError invalid_arguments() { return cli_error(kInvalidArguments, CliErrorCategory::kInput); }
CliError capability_unavailable() {
  return cli_error(kCapabilityUnavailable, CliErrorCategory::kInternal);
}

// Archives, compression inputs and the secret.
CliError resource_row(ResourceError error) {
  // Unresolvable or non-regular files become resource_unavailable input errors. An empty secret
  // becomes invalid_arguments, and any other kind falls to the internal capability error.
  switch (error) {
    case ResourceError::kUnresolvable:
    case ResourceError::kNotRegularFile:
      return cli_error(kResourceUnavailable, CliErrorCategory::kInput);
    case ResourceError::kSecretEmpty:
      return invalid_arguments();
    default:
      return capability_unavailable();
  }
}

// A missing parent, a refused destination or a bad name is an unsafe-destination input error.
// Apart from an empty secret, every other kind is internal.
CliError destination_row(ResourceError error) {
  switch (error) {
    case ResourceError::kParentMissing:
    case ResourceError::kDestinationRefused:
    case ResourceError::kInvalidName:
      return cli_error(kDestinationUnsafe, CliErrorCategory::kInput);
    case ResourceError::kSecretEmpty:
      return invalid_arguments();
    default:
      return capability_unavailable();
  }
}

// Works like the destination mapping, except that an existing output is a conflict rather than an
// input error.
CliError output_row(ResourceError error) {
  switch (error) {
    case ResourceError::kParentMissing:
    case ResourceError::kDestinationRefused:
    case ResourceError::kInvalidName:
      return cli_error(kCompressOutputUnsafe, CliErrorCategory::kInput);
    case ResourceError::kOutputExists:
      return cli_error(kCompressOutputExists, CliErrorCategory::kConflict);
    case ResourceError::kSecretEmpty:
      return invalid_arguments();
    default:
      return capability_unavailable();
  }
}

// Inputs refer to registered resources only by their store id.
json::Value resource_ref(const ResourceHandle& handle) {
  json::Object ref;
  ref.append("resource_id", handle.id());
  return ref;
}

// Function-local statics give the mutex, the slot and the flag one instance per process, created
// on first use.
std::mutex& current_task_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<TaskHandle>& current_task_slot() {
  static std::optional<TaskHandle> slot;
  return slot;
}
// Set, under the slot's mutex, by the first registration: a console event no longer ends the
// process from then on.
bool& task_was_registered() {
  // clear_current_task never resets this flag, so it stays true for the rest of the process.
  static bool registered = false;
  return registered;
}
// With the slot's mutex held.
bool cancel_current_task_locked() {
  // With no task in the slot, returns false and cancels nothing.
  std::optional<TaskHandle>& slot = current_task_slot();
  if (!slot) return false;
  request_cancel(*slot->cancel_cell);
  return true;
}

// When set, this is called right after the task is placed in the slot and before the attempt runs.
void (*task_registered_hook)() = nullptr;

// Everything a request holds until its attempt has returned: the store, every registration, and
// the password while it is not yet in the store.
struct RequestState {
  // Each RequestState starts with a new store of its own, so no registration is shared between
  // requests.
  std::shared_ptr<ResourceStore> store = ResourceStore::create();
  std::vector<ResourceHandle> resources;
  std::optional<SecretHandle> secret;
  std::optional<platform::SecretBuffer> password;
  ActionRequest request;
};

// Moves the password into the store and names it in the request's secret references.
std::optional<CliError> register_password(RequestState& state) {
  // With no password given, nothing is registered and no secret reference is added. The optional
  // is reset right after the move, so state.password is empty whether or not registration
  // succeeds. An empty password fails as invalid_arguments through resource_row.
  if (!state.password) return std::nullopt;
  platform::SecretBuffer password = std::move(*state.password);
  state.password.reset();
  auto secret = register_secret(state.store, std::move(password));
  if (!secret) return resource_row(secret.error());
  state.request.secret_refs.emplace(std::string(kPasswordRef), secret->id());
  state.secret.emplace(std::move(*secret));
  return std::nullopt;
}

// Submits the prepared request to a new runtime and runs its attempt as the current task.
std::expected<Receipt, CliError> submit_and_run(RequestState& state, bool mutation) {
  // Each request gets a fresh runtime. The task is placed in the slot before the attempt runs, and
  // the ClearOnExit object empties the slot on every way out of the lambda, including an exception
  // from the runner.
  ActionRuntime runtime = runtime_with_builtin_actions();
  auto submitted = submit_request(runtime, state.request);
  if (!submitted) return std::unexpected(runtime_error_to_cli_error(submitted.error()));
  const std::string task_id = submitted->task_id;
  const std::string attempt_id = submitted->attempt.attempt_id;
  auto view = runtime_task_view(runtime, task_id, attempt_id);
  if (!view) return std::unexpected(runtime_error_to_cli_error(view.error()));
  set_current_task(std::move(*view));
  IgnoringExecuteSink sink;
  std::expected<Receipt, RuntimeError> receipt = [&] {
    struct ClearOnExit {
      ~ClearOnExit() { clear_current_task(); }
    } clear;
    if (task_registered_hook != nullptr) task_registered_hook();
    auto ran = mutation ? run_mutation_attempt(runtime, task_id, attempt_id, *state.store, sink)
                        : run_read_attempt(runtime, task_id, attempt_id, *state.store, sink);
    // A console event that landed between the registration and the runner's first check: the
    // runner refuses the attempt, which is still `created`; it ends as cancelled, with a receipt,
    // like one that lands a moment later.
    if (!ran && ran.error().kind == RuntimeErrorKind::kCancellationPending) {
      return finish_cancelled_attempt(runtime, task_id, attempt_id);
    }
    return ran;
  }();
  if (!receipt) return std::unexpected(runtime_error_to_cli_error(receipt.error()));
  return std::move(*receipt);
}

// Request id, then the request's fixed members.
std::optional<CliError> finish_request(RequestState& state, std::string_view action,
                                       const CliRequestOptions& options, json::Object inputs,
                                       json::Object request_options) {
  // Runs after every resource and the password are registered. So for a command with both a
  // missing archive and a malformed request id, the resource error is the one reported.
  auto request_id = resolve_request_id(options.request_id);
  if (!request_id) return request_id.error();
  state.request.request_id = std::move(*request_id);
  state.request.action = std::string(action);
  state.request.locale = RequestLocale{options.locale, kLocaleKindCli};
  state.request.input = std::move(inputs);
  state.request.options = std::move(request_options);
  return std::nullopt;
}

std::expected<Receipt, CliError> execute_read_request(std::string_view action,
                                                      const std::string& archive,
                                                      std::optional<uint64_t> max_entries,
                                                      const CliRequestOptions& options,
                                                      RequestState& state) {
  // Read requests register only the archive. max_entries is present only for archive.list.
  auto archive_handle = register_archive_resource(state.store, archive);
  if (!archive_handle) return std::unexpected(resource_row(archive_handle.error()));
  json::Object inputs;
  inputs.append("archive", resource_ref(*archive_handle));
  state.resources.push_back(std::move(*archive_handle));
  if (auto error = register_password(state)) return std::unexpected(*error);
  json::Object request_options;
  // Options that were not given are left out of the object rather than written as null.
  if (options.filename_encoding) request_options.append("filename_encoding", *options.filename_encoding);
  if (max_entries) request_options.append("max_entries", *max_entries);
  if (auto error = finish_request(state, action, options, std::move(inputs), std::move(request_options))) {
    return std::unexpected(*error);
  }
  return submit_and_run(state, false);
}

// An extraction as the command line asks for it: the action word and the command's parts.
struct ExtractCall {
  // destination and conflict_policy refer into the command, which execute_cli_request keeps alive
  // for the whole call. archive is owned because it may be replaced by the first volume's path.
  std::string_view action;
  std::string archive;
  const std::string& destination;
  const std::vector<std::string>* entries;  // null: the whole archive
  const std::optional<std::string>& conflict_policy;
};

std::expected<Receipt, CliError> execute_extract_request(ExtractCall call,
                                                         const CliRequestOptions& options,
                                                         RequestState& state) {
  std::string& archive = call.archive;
  const std::optional<std::string>& conflict_policy = call.conflict_policy;
  // The policy is checked before anything is registered: text that does not parse, or the ask
  // policy, is rejected as invalid arguments. The options then carry the original text, not the
  // parsed value.
  if (conflict_policy) {
    auto policy = parse_conflict_policy(*conflict_policy);
    if (!policy || *policy == ExtractionConflictPolicy::kAsk) {
      return std::unexpected(invalid_arguments());
    }
  }
  // The first volume of a split set stands for the set; a broken set is the handler's to report.
  if (auto first = require_complete_volume_set(archive)) archive = first->string();
  auto archive_handle = register_extract_resources(state.store, std::move(archive));
  if (!archive_handle) return std::unexpected(resource_row(archive_handle.error()));
  json::Object inputs;
  inputs.append("archive", resource_ref(*archive_handle));
  state.resources.push_back(std::move(*archive_handle));
  auto destination_handle = register_destination_resource(state.store, call.destination);
  if (!destination_handle) return std::unexpected(destination_row(destination_handle.error()));
  inputs.append("destination", resource_ref(*destination_handle));
  state.resources.push_back(std::move(*destination_handle));
  if (auto error = register_password(state)) return std::unexpected(*error);
  json::Object request_options;
  if (options.filename_encoding) request_options.append("filename_encoding", *options.filename_encoding);
  if (conflict_policy) request_options.append("conflict_policy", *conflict_policy);
  // Only extract_selected passes entries. They go into inputs as a selected array in command-line
  // order.
  if (call.entries != nullptr) {
    json::Array selected;
    for (const std::string& entry : *call.entries) selected.emplace_back(entry);
    inputs.append("selected", std::move(selected));
  }
  if (auto error = finish_request(state, call.action, options, std::move(inputs),
                                  std::move(request_options))) {
    return std::unexpected(*error);
  }
  return submit_and_run(state, true);
}

std::expected<Receipt, CliError> execute_compress_request(const CompressCommand& command,
                                                          const CliRequestOptions& options,
                                                          RequestState& state) {
  // The format must be non-empty and contain no slash or backslash. For example, "7z" passes and
  // "../7z" is refused.
  if (command.format.empty() || command.format.find_first_of("/\\") != std::string::npos) {
    return std::unexpected(invalid_arguments());
  }
  // The volume size is parsed only to check it. The options carry the text as typed.
  if (command.volume_size && !parse_volume_size(*command.volume_size)) {
    return std::unexpected(invalid_arguments());
  }
  json::Array resources;
  // Each input is registered separately, repeats included, and appears in resources in
  // command-line order. The first failure stops the request.
  for (const std::string& input : command.inputs) {
    auto handle = register_compress_inputs(state.store, input);
    if (!handle) return std::unexpected(resource_row(handle.error()));
    resources.push_back(resource_ref(*handle));
    state.resources.push_back(std::move(*handle));
  }
  auto output = register_output_resource(state.store, command.output);
  if (!output) return std::unexpected(output_row(output.error()));
  json::Object inputs;
  inputs.append("resources", std::move(resources));
  inputs.append("destination", resource_ref(*output));
  state.resources.push_back(std::move(*output));
  if (auto error = register_password(state)) return std::unexpected(*error);
  json::Object request_options;
  request_options.append("format", command.format);
  if (command.profile) request_options.append("profile", *command.profile);
  if (command.solid) request_options.append("solid", *command.solid);
  if (command.volume_size) request_options.append("volume_size", *command.volume_size);
  if (auto error = finish_request(state, "archive.compress", options, std::move(inputs),
                                  std::move(request_options))) {
    return std::unexpected(*error);
  }
  return submit_and_run(state, true);
}

}  // namespace

std::expected<Receipt, CliError> execute_cli_request(CliCommand command, CliRequestOptions options) {
  // An unknown filename encoding is refused before any store or runtime is created.
  if (options.filename_encoding && !filename_encoding_from_text(*options.filename_encoding)) {
    return std::unexpected(invalid_arguments());
  }
  RequestState state;
  // The password leaves options at once, so from here on only state holds it.
  state.password = std::move(options.password);
  options.password.reset();
  const std::string_view action = cli_command_action(command);
  // Inspect and test share the read path with no maximum. The two extraction commands differ only
  // in the entries pointer.
  return std::visit(
      [&]<typename T>(T& c) -> std::expected<Receipt, CliError> {
        if constexpr (std::is_same_v<T, InspectCommand> || std::is_same_v<T, TestCommand>) {
          return execute_read_request(action, c.archive, std::nullopt, options, state);
        } else if constexpr (std::is_same_v<T, ListCommand>) {
          return execute_read_request(action, c.archive, c.max_entries, options, state);
        } else if constexpr (std::is_same_v<T, ExtractCommand>) {
          return execute_extract_request(
              {action, std::move(c.archive), c.destination, nullptr, c.conflict_policy}, options,
              state);
        } else if constexpr (std::is_same_v<T, ExtractSelectedCommand>) {
          return execute_extract_request(
              {action, std::move(c.archive), c.destination, &c.entries, c.conflict_policy},
              options, state);
        } else {
          return execute_compress_request(c, options, state);
        }
      },
      command);
}

std::expected<std::string, CliError> resolve_request_id(const std::optional<std::string>& given) {
  if (given) {
    if (!is_valid_request_id(*given)) return std::unexpected(invalid_arguments());
    return *given;
  }
  // Ids generated when none is given count up from 1 per process, so the first is cli-1 and the
  // next cli-2. The atomic counter keeps concurrent calls distinct.
  static std::atomic<uint64_t> counter{1};
  return std::string(kRequestIdOrigin) + "-" + std::to_string(counter.fetch_add(1));
}

// Also records that a task was registered, which changes take_console_event's behaviour for the
// rest of the process.
void set_current_task(TaskHandle task) {
  std::lock_guard lock(current_task_mutex());
  current_task_slot() = std::move(task);
  task_was_registered() = true;
}

void clear_current_task() {
  std::lock_guard lock(current_task_mutex());
  current_task_slot().reset();
}

void set_task_registered_hook_for_testing(void (*hook)()) { task_registered_hook = hook; }

// Returns whether a task was present to cancel.
bool cancel_current_task() {
  std::lock_guard lock(current_task_mutex());
  return cancel_current_task_locked();
}

// end_process runs with the mutex held. If it returns, the cancel that follows finds the slot
// empty and does nothing, because the slot is filled only by set_current_task, which also sets the
// flag.
void take_console_event(const std::function<void()>& end_process) {
  std::lock_guard lock(current_task_mutex());
  if (!task_was_registered()) end_process();
  cancel_current_task_locked();
}

}  // namespace orvanta
