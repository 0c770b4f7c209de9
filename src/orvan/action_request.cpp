/*
 * Checks an action request's shape against a fixed list of rules and reports only the first broken
 * one, then prepares a validated copy. The identifier rules share one helper that takes a length
 * bound and the extra bytes allowed after the first. The secret reference name and the locale tag
 * have their own loops. prepare_action_request copies and normalises only a request that
 * validate_action_request has passed.
 */
#include "orvan/action_request.h"

#include <algorithm>

#include "orvan/registry.h"

namespace orvanta {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_letter(c) || is_digit(c); }

// An identifier of 1..max bytes: an ASCII letter or digit, then letters, digits or `extra`.
bool is_alnum_identifier(std::string_view text, size_t max, std::string_view extra) {
  // The size test comes before text[0], so empty text is refused without indexing it. For example,
  // "-abc" fails on its first byte, while "a" passes because all_of over the empty rest is true.
  if (text.empty() || text.size() > max || !is_alnum(text[0])) return false;
  return std::all_of(text.begin() + 1, text.end(), [extra](char c) {
    return is_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

bool is_valid_request_id(std::string_view text) { return is_alnum_identifier(text, 128, "-._"); }

bool is_valid_secret_id(std::string_view text) { return is_alnum_identifier(text, 256, "-./:_"); }

bool is_valid_secret_ref_name(std::string_view text) {
  if (text.empty() || text.size() > 64 || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '_'; });
}

// For example, "en-US" splits into "en" and "US" and passes. "en-" ends in an empty part, "-en"
// starts with one, and "1a-b" has a digit first, so all three fail.
bool is_valid_locale_tag(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t dash = text.find('-', start);
    const std::string_view part =
        text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (part.empty()) return false;
    if (first && !is_letter(part[0])) return false;
    if (!std::all_of(part.begin(), part.end(), is_alnum)) return false;
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
    first = false;
  }
}

// The checks run in the numeric order of RequestRule, so a request breaking rules 1 and 5 reports
// kRequestId.
std::expected<void, RequestRule> validate_action_request(const ActionRequest& request) {
  if (request.request_version != kRequestVersion) {
    return std::unexpected(RequestRule::kRequestVersion);
  }
  if (!is_valid_request_id(request.request_id)) return std::unexpected(RequestRule::kRequestId);
  if (request.plan_id && !is_valid_request_id(*request.plan_id)) {
    return std::unexpected(RequestRule::kPlanId);
  }
  if (!is_valid_action_name(request.action)) return std::unexpected(RequestRule::kAction);
  if (!request.input.is_object() || !request.options.is_object()) {
    return std::unexpected(RequestRule::kInputAndOptions);
  }
  if (request.secret_refs.size() > kMaxSecretRefs) {
    return std::unexpected(RequestRule::kSecretRefCount);
  }
  // std::map walks names in ascending order, and each name is checked before its own id, so the
  // first offending entry by name decides the rule.
  for (const auto& [name, secret_id] : request.secret_refs) {
    if (!is_valid_secret_ref_name(name)) return std::unexpected(RequestRule::kSecretRefName);
    if (!is_valid_secret_id(secret_id)) return std::unexpected(RequestRule::kSecretId);
  }
  if (request.locale && request.locale->tag && !is_valid_locale_tag(*request.locale->tag)) {
    return std::unexpected(RequestRule::kLocaleTag);
  }
  return {};
}

std::expected<ActionRequest, RequestRule> prepare_action_request(const ActionRequest& request) {
  if (auto valid = validate_action_request(request); !valid) {
    return std::unexpected(valid.error());
  }
  ActionRequest prepared = request;
  // Only kind 6 with no tag is dropped; kind 6 with a tag, and every other kind, are kept as
  // given.
  if (prepared.locale && prepared.locale->kind == kLocaleKindNone && !prepared.locale->tag) {
    prepared.locale.reset();
  }
  return prepared;
}

}  // namespace orvanta
