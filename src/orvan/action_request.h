// Action requests: what the runtime receives, and the shape rules it checks at submission.
//
// The runtime checks only the request's shape; the action handlers read its input, options and
// secret references. Paths and passwords never appear in a request: the front end replaces them
// by resource and secret ids.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace orvanta {

// The front end always sends kind 2; kind 6 without a tag stands for no locale at all.
inline constexpr uint8_t kLocaleKindCli = 2;
inline constexpr uint8_t kLocaleKindNone = 6;

struct RequestLocale {
  std::optional<std::string> tag;
  uint8_t kind = kLocaleKindCli;

  friend bool operator==(const RequestLocale&, const RequestLocale&) = default;
};

inline constexpr std::string_view kRequestVersion = "0.1";
inline constexpr size_t kMaxSecretRefs = 16;

struct ActionRequest {
  std::string request_version{kRequestVersion};
  std::string request_id;
  std::string action;
  std::optional<std::string> plan_id;  // refused at submission
  std::optional<RequestLocale> locale;
  json::Value input{json::Object{}};
  json::Value options{json::Object{}};
  std::map<std::string, std::string> secret_refs;  // name to secret id

  friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
};

// The request rules, numbered in the order they are checked.
enum class RequestRule : uint8_t {
  kRequestVersion = 0,   // exactly "0.1"
  kRequestId = 1,        // is_valid_request_id
  kPlanId = 2,           // a present plan id follows the request-id rule
  kAction = 3,           // is_valid_action_name
  kInputAndOptions = 4,  // both JSON objects
  kSecretRefCount = 5,   // at most 16 secret references
  kSecretRefName = 6,    // is_valid_secret_ref_name, entry by entry in name order
  kSecretId = 7,         // is_valid_secret_id, same entry
  kLocaleTag = 8,        // a present tag satisfies is_valid_locale_tag
};

// 1..128 bytes; first an ASCII letter or digit, then ASCII letters, digits, '-', '.' or '_'.
bool is_valid_request_id(std::string_view text);
// 1..64 bytes; first a-z, then a-z, 0-9 or '_'.
bool is_valid_secret_ref_name(std::string_view text);
// 1..256 bytes; first an ASCII letter or digit, then ASCII letters, digits, '-', '.', '/', ':' or
// '_'.
bool is_valid_secret_id(std::string_view text);
// 1..32 bytes split at '-': no empty part; the first part an ASCII letter followed by letters and
// digits, every later part letters and digits.
bool is_valid_locale_tag(std::string_view text);

// Nothing, or the first broken rule. Pure.
std::expected<void, RequestRule> validate_action_request(const ActionRequest& request);

// A validated copy; a locale of kind 6 without a tag becomes absent.
std::expected<ActionRequest, RequestRule> prepare_action_request(const ActionRequest& request);

}  // namespace orvanta
