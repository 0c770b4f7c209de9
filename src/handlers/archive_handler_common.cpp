/*
 * Implements the helpers that the archive handlers share: the builtin failure for a broken engine
 * output, optional verification checks, assembling checks into a result, reading the password
 * reference, and parsing the three read actions. All three parsers run one template that checks
 * the action name, reads the input and options records, validates the archive id and reads the
 * password reference, stopping at the first refusal. Only archive.list then adds its own rule on
 * top.
 */
#include "handlers/archive_handler_common.h"

#include "platform/internal_fault.h"

namespace orvanta::handlers {

FailureRecord output_contract_invalid() {
  return builtin_failure(kOutputContractInvalidCode, FailureCategory::kInternal, false);
}

VerificationCheck optional_check(std::string_view code, bool available) {
  auto check = stable_code_record_new(
      code, available ? VerificationStatus::kPassed : VerificationStatus::kNotSupported,
      VerificationRequirement::kOptional);
  if (!check) throw InternalFault(std::string(kBuiltinCheckCodeFault));
  return *std::move(check);
}

std::expected<VerificationResult, FailureRecord> result_from_checks(
    std::vector<VerificationCheck> checks) {
  auto result = verification_result_from_checks(std::move(checks));
  if (!result) {
    return std::unexpected(
        builtin_failure(kVerificationContractCode, FailureCategory::kInternal, false));
  }
  return *std::move(result);
}

std::optional<std::string_view> engine_encoding_text(FilenameEncoding encoding) {
  if (encoding == FilenameEncoding::kAuto) return std::nullopt;
  return filename_encoding_text(encoding);
}

std::expected<std::optional<std::string>, FailureRecord> read_password_reference(
    const ActionRequest& request) {
  const auto& refs = request.secret_refs;
  // Two or more references are refused before any name is looked at, so the search below only ever
  // sees zero or one entry.
  if (refs.size() > 1) return std::unexpected(failure_invalid_request());
  auto it = refs.begin();
  // A true result from params_next_skipping_password refuses the request, so the one allowed
  // reference can only be the password.
  if (params_next_skipping_password(it, refs.end())) {
    return std::unexpected(failure_invalid_request());
  }
  const auto password = refs.find("password");
  // No reference is not an error: the request simply runs without a password.
  if (password == refs.end()) return std::optional<std::string>{};
  return std::optional<std::string>{password->second};
}

namespace {

// The steps shared by the three read actions; `Input` and `Options` are the action's records.
template <typename ReadInput, typename ReadOptions>
std::expected<ArchiveReadRequest, FailureRecord> parse_read_request(const ActionRequest& request,
                                                                    std::string_view action,
                                                                    ReadInput read_input,
                                                                    ReadOptions read_options) {
  // The action name is checked first, so a task routed to the wrong parser is refused before its
  // input is deserialized.
  if (request.action != action) return std::unexpected(failure_invalid_request());
  auto input = read_input(request.input);
  if (!input) return std::unexpected(failure_invalid_request());
  if (!is_valid_resource_id(input->archive.resource_id)) {
    return std::unexpected(failure_invalid_request());
  }
  auto options = read_options(request.options);
  if (!options) return std::unexpected(failure_invalid_request());
  auto password = read_password_reference(request);
  // The password failure passes through as it was made, which is already
  // "archive.invalid_request".
  if (!password) return std::unexpected(password.error());

  ArchiveReadRequest parsed;
  parsed.archive_id = std::move(input->archive.resource_id);
  parsed.password_id = std::move(*password);
  parsed.encoding = options->filename_encoding.value_or(FilenameEncoding::kAuto);
  // Only an options record that has a max_entries member copies it; any other leaves max_entries
  // empty.
  if constexpr (requires { options->max_entries; }) parsed.max_entries = options->max_entries;
  return parsed;
}

}  // namespace

std::expected<ArchiveReadRequest, FailureRecord> parse_inspect_input(const ActionRequest& request) {
  return parse_read_request(request, "archive.inspect", deserialize_inspect_input,
                            deserialize_inspect_options);
}

std::expected<ArchiveReadRequest, FailureRecord> parse_list_input(const ActionRequest& request) {
  auto parsed = parse_read_request(request, "archive.list", deserialize_list_input,
                                   deserialize_list_options);
  // An explicit limit of 0 is refused, while an absent limit passes, because an empty optional
  // never compares equal to 0.
  if (parsed && parsed->max_entries == uint64_t{0}) {
    return std::unexpected(failure_invalid_request());
  }
  return parsed;
}

std::expected<ArchiveReadRequest, FailureRecord> parse_test_input(const ActionRequest& request) {
  return parse_read_request(request, "archive.test", deserialize_test_input,
                            deserialize_test_options);
}

}  // namespace orvanta::handlers
