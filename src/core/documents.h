// Action documents: one description of a record's members, written in two forms.
//
// Every record that appears in a document has one function
//     void describe_document(const Record&, DocumentObject&)
// found by argument-dependent lookup, which hands its members to the object in declared order.
// That one description yields both forms:
// - the compact form (DocumentForm::kCompact): a tree whose objects keep the declared order,
//   written as compact text (json/writer.h), the text the program prints;
// - the value form (DocumentForm::kValue): a tree whose objects keep their members in ascending
//   byte order of the key, which the receipt log stores.
// Optional members without a value are left out in both forms, never written as null. Arrays keep
// their order. An enumeration is written as its text; every enumeration has one table of texts
// in declared order (discriminant 0 first), reached through `enum_texts(E)`.
//
// The failure record and the verification result (with its checks) are described here too.
// Nothing here keeps state; any thread may call it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "core/verification.h"
#include "platform/internal_fault.h"

namespace orvanta {

enum class DocumentForm : uint8_t {
  kCompact = 0,  // objects in declared member order
  kValue = 1,    // objects in ascending byte order of the key
};

// ---- Enumerations -------------------------------------------------------------------------

// Tables of the verification enumerations, in declared order.
std::span<const std::string_view> enum_texts(FailureCategory);
std::span<const std::string_view> enum_texts(VerificationStatus);
std::span<const std::string_view> enum_texts(VerificationRequirement);

template <class E>
concept DocumentEnum = std::is_enum_v<E> && requires(E e) {
  { enum_texts(e) } -> std::same_as<std::span<const std::string_view>>;
};

// The text of an enumeration value. A value outside the table is an internal fault.
template <DocumentEnum E>
std::string_view enum_text(E value) {
  const std::span<const std::string_view> texts = enum_texts(value);
  const auto index = static_cast<std::size_t>(std::to_underlying(value));
  if (index >= texts.size()) throw InternalFault("列挙値が表の範囲外です");
  return texts[index];
}

// The value whose text is exactly `text`, or nothing.
template <DocumentEnum E>
std::optional<E> enum_from_text(std::string_view text) {
  const std::span<const std::string_view> texts = enum_texts(E{});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Converts between two enumerations that share texts but not discriminants (the applied extent
// of an output and of a workflow receipt, say): by name, never by number. A text that `To` does
// not have is an internal fault.
template <DocumentEnum To, DocumentEnum From>
To convert_enum_by_name(From value) {
  const std::optional<To> converted = enum_from_text<To>(enum_text(value));
  if (!converted) throw InternalFault("列挙値を名前で変換できません");
  return *converted;
}

// ---- The member sink ----------------------------------------------------------------------

class DocumentObject;

template <class T>
json::Value document_value(const T& value, DocumentForm form);

// One object under construction, in one form. A record's describe_document calls `member` once
// per member, in declared order.
class DocumentObject {
 public:
  explicit DocumentObject(DocumentForm form) : form_(form) {}

  DocumentForm form() const { return form_; }

  template <class T>
  void member(std::string_view key, const T& value) {
    put(key, document_value(value, form_));
  }
  // An optional member: left out when it has no value.
  template <class T>
  void member(std::string_view key, const std::optional<T>& value) {
    if (value) member(key, *value);
  }
  // A member whose value is already converted (it must be in this object's form).
  void put(std::string_view key, json::Value value);

  json::Value take() && { return json::Value(std::move(object_)); }

 private:
  DocumentForm form_;
  json::Object object_;
};

namespace document_detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace document_detail

// The JSON value of one member value in the given form: text, boolean, unsigned 32/64-bit integer,
// 64-bit float (null when not finite), enumeration, list, or nested record.
template <class T>
json::Value document_value(const T& value, DocumentForm form) {
  if constexpr (std::is_same_v<T, bool>) {
    return json::Value(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return json::Value(value);
  } else if constexpr (std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
    return json::Value(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
  } else if constexpr (DocumentEnum<T>) {
    return json::Value(enum_text(value));
  } else if constexpr (document_detail::IsVector<T>::value) {
    json::Array array;
    array.reserve(value.size());
    for (const auto& element : value) array.push_back(document_value(element, form));
    return json::Value(std::move(array));
  } else {
    DocumentObject object(form);
    describe_document(value, object);
    return std::move(object).take();
  }
}

// A whole record in the value form (what the receipt log stores).
template <class R>
json::Value to_value_form(const R& record) {
  return document_value(record, DocumentForm::kValue);
}
// A whole record as a tree in declared member order (what the compact text is written from).
template <class R>
json::Value to_compact_form(const R& record) {
  return document_value(record, DocumentForm::kCompact);
}
// Appends the compact text of a record: declared member order, no whitespace, no line break.
template <class R>
void write_document_json(const R& record, std::string& out) {
  json::write_compact(to_compact_form(record), out);
}
template <class R>
std::string to_compact_text(const R& record) {
  std::string out;
  write_document_json(record, out);
  return out;
}

// ---- Failure and verification documents ----------------------------------------------------

// code, category, retryable.
void describe_document(const FailureRecord& record, DocumentObject& out);
// code, status, requirement.
void describe_document(const VerificationCheck& check, DocumentObject& out);
// verification_version, status, checks (in that order, always).
void describe_document(const VerificationResult& result, DocumentObject& out);

// The compact text (appended to `out`) and the value form of each document.
void write_failure_record_json(const FailureRecord& record, std::string& out);
json::Value failure_record_to_json_value(const FailureRecord& record);
json::Value verification_result_to_json_value(const VerificationResult& result);

// The value forms of the verification records under their own names (one implementation: the
// document descriptions above).
json::Value verification_check_to_value(const VerificationCheck& check);
json::Value verification_result_to_value(const VerificationResult& result);
json::Value verification_status_to_value(VerificationStatus status);

}  // namespace orvanta
