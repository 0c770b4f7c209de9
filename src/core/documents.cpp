/*
 * Builds the text tables of the verification enumerations, splits a record's members into the two
 * document forms, and gives the failure and verification records their member lists and named
 * converters. Each table is filled once, on its first call, by asking the text function for every
 * discriminant from 0 to N-1. The compact form appends members in call order, while the value form
 * inserts them by key. Every named converter routes through to_value_form or write_document_json,
 * so all share the describe_document member lists.
 */
#include "core/documents.h"

#include <array>

namespace orvanta {

namespace {

// The verification enumerations keep their texts in verification.cpp; the tables here are read
// from there once, so each text is written in one place only.
template <class E, std::size_t N, class TextOf>
std::array<std::string_view, N> table_of(TextOf text_of) {
  std::array<std::string_view, N> texts{};
  // Entry i holds the text of value i, which enum_text and enum_from_text rely on; N must equal
  // the enumeration's number of values.
  for (std::size_t i = 0; i < N; ++i) texts[i] = text_of(static_cast<E>(i));
  return texts;
}

}  // namespace

std::span<const std::string_view> enum_texts(FailureCategory) {
  // A function-local static, initialised once even under concurrent first calls; the returned span
  // refers to it for the rest of the program.
  static const auto kTexts = table_of<FailureCategory, 8>(failure_category_text);
  return kTexts;
}

std::span<const std::string_view> enum_texts(VerificationStatus) {
  static const auto kTexts = table_of<VerificationStatus, 4>(verification_status_text);
  return kTexts;
}

std::span<const std::string_view> enum_texts(VerificationRequirement) {
  static const auto kTexts = table_of<VerificationRequirement, 2>(verification_requirement_text);
  return kTexts;
}

void DocumentObject::put(std::string_view key, json::Value value) {
  if (form_ == DocumentForm::kCompact) {
    object_.append(std::string(key), std::move(value));
  } else {
    // Inserting by key places the member in ascending byte order of its key, whatever order
    // describe_document calls in.
    object_.insert(std::string(key), std::move(value));
  }
}

void describe_document(const FailureRecord& record, DocumentObject& out) {
  out.member("code", record.code);
  out.member("category", record.category);
  out.member("retryable", record.retryable);
}

void describe_document(const VerificationCheck& check, DocumentObject& out) {
  out.member("code", check.code);
  out.member("status", check.status);
  out.member("requirement", check.requirement);
}

void describe_document(const VerificationResult& result, DocumentObject& out) {
  out.member("verification_version", result.verification_version());
  out.member("status", result.status());
  out.member("checks", result.checks());
}

void write_failure_record_json(const FailureRecord& record, std::string& out) {
  write_document_json(record, out);
}

json::Value failure_record_to_json_value(const FailureRecord& record) {
  return to_value_form(record);
}

json::Value verification_result_to_json_value(const VerificationResult& result) {
  return to_value_form(result);
}

json::Value verification_check_to_value(const VerificationCheck& check) {
  return to_value_form(check);
}

json::Value verification_result_to_value(const VerificationResult& result) {
  return to_value_form(result);
}

json::Value verification_status_to_value(VerificationStatus status) {
  return json::Value(enum_text(status));
}

}  // namespace orvanta
