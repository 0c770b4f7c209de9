// What the archive handlers share: reading a request's archive, password and encoding, and the
// resolve-and-run pattern of the resource store.
//
// A handler never holds the store's lock while an engine runs: `with_resource_path` copies the
// registered path under the lock and runs its step after releasing it; `with_secret_text` takes a
// shared reference to the secret's bytes and runs its step with a view of them (no copy is made;
// the store wipes the bytes once the last reference goes). Everything here is stateless and may
// run on any thread.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvan/action_inputs.h"
#include "orvan/action_request.h"
#include "orvan/archive_common.h"
#include "orvan/resource_store.h"

namespace orvanta::handlers {

// Runs `step(path)` with a copy of the path of resource `id` when it is of one of the `accepted`
// kinds; the step's result, or the store's error (8 missing or another kind, 15 broken).
template <typename Step>
auto with_resource_path(const ResourceStore& store, std::string_view id,
                        std::initializer_list<ResourceEntryKind> accepted, Step&& step)
    -> std::expected<std::invoke_result_t<Step, const std::string&>, ResourceError> {
  auto resolved = lookup_resource(store, id, accepted);
  if (!resolved) return std::unexpected(resolved.error());
  return std::forward<Step>(step)(std::as_const(resolved->path));
}

// Runs `step(text)` with the text of secret `id`; the step's result, or the store's error
// (13 missing, 14 not UTF-8, 15 broken). The view is valid only during the step.
template <typename Step>
auto with_secret_text(const ResourceStore& store, std::string_view id, Step&& step)
    -> std::expected<std::invoke_result_t<Step, std::string_view>, ResourceError> {
  auto secret = lookup_secret(store, id);
  if (!secret) return std::unexpected(secret.error());
  return std::forward<Step>(step)((*secret)->text());
}

// The text handed to the engines for an encoding: none for `auto`.
std::optional<std::string_view> engine_encoding_text(FilenameEncoding encoding);

// The secret references of an archive request: at most one, and only "password". The password's
// secret id or nothing; "archive.invalid_request" when the references break the rule.
std::expected<std::optional<std::string>, FailureRecord> read_password_reference(
    const ActionRequest& request);

// A read request of archive.inspect, archive.list or archive.test, as parsed from the task.
struct ArchiveReadRequest {
  std::string archive_id;
  std::optional<std::string> password_id;
  FilenameEncoding encoding = FilenameEncoding::kAuto;
  std::optional<uint64_t> max_entries;  // archive.list only
};

// The reading every archive read handler does: the action name must be `action`, the input and
// options must read as that action's records, the archive id must be a valid resource id, and the
// secret references may only name the password. Every refusal is "archive.invalid_request".
std::expected<ArchiveReadRequest, FailureRecord> parse_inspect_input(const ActionRequest& request);
std::expected<ArchiveReadRequest, FailureRecord> parse_list_input(const ActionRequest& request);
std::expected<ArchiveReadRequest, FailureRecord> parse_test_input(const ActionRequest& request);

inline constexpr std::string_view kOutputContractInvalidCode = "archive.output_contract_invalid";

// "archive.output_contract_invalid" (internal, not retryable): the engine's answer breaks the
// output record's rules.
FailureRecord output_contract_invalid();

// An optional check: passed when `available`, else not_supported. A code that is not a stable
// code is a programming error (InternalFault).
VerificationCheck optional_check(std::string_view code, bool available);

// The result the checks form, or "archive.verification_contract" (internal, not retryable) when
// they do not form a valid one.
std::expected<VerificationResult, FailureRecord> result_from_checks(
    std::vector<VerificationCheck> checks);

// Runs `call(password)` for a request: without a password id with no password, else inside
// with_secret_text; a store error becomes its failure.
template <typename Result, typename Call>
std::expected<Result, FailureRecord> with_optional_password(
    const ResourceStore& store, const std::optional<std::string>& password_id, Call&& call) {
  if (!password_id) return call(std::optional<std::string_view>{});
  auto result = with_secret_text(store, *password_id, [&](std::string_view text) {
    return call(std::optional<std::string_view>{text});
  });
  if (!result) return std::unexpected(failure_for_resource_error(result.error()));
  return std::move(*result);
}

}  // namespace orvanta::handlers
