/*
 * Implements the receipt-log sink. Each append turns a record into its log value and hands it to
 * the owned ReceiptLog under its record kind. The log's answer is then mapped to the sink result.
 * receipt_store_init builds one sink that the whole process shares.
 */
#include "orvan/receipt_sink.h"

#include "core/app_data.h"

namespace orvanta {

namespace {

constexpr std::string_view kReceiptsFolderName = "receipts";

// A log failure loses its detail and becomes ReceiptSinkFailure; a success carries the record id
// the log returned.
ReceiptSinkResult stored(std::expected<std::string, ReceiptLogFailure> appended) {
  if (!appended) return std::unexpected(ReceiptSinkFailure{});
  return std::optional<std::string>(std::move(*appended));
}

}  // namespace

ReceiptLogSink::ReceiptLogSink(std::string folder, ReceiptLogLimits limits)
    : log_(std::move(folder), limits, is_valid_policy_audit_value) {}

ReceiptLogSink::ReceiptLogSink(ReceiptLogPlace place, ReceiptLogLimits limits)
    : log_(std::move(place), limits, is_valid_policy_audit_value) {}

ReceiptSinkResult ReceiptLogSink::persist_receipt(const Receipt& receipt) {
  return append_receipt(receipt);
}

ReceiptSinkResult ReceiptLogSink::append_receipt(const Receipt& receipt) {
  return stored(log_.append(ReceiptLogKind::kReceipt, receipt_to_json_value(receipt)));
}

ReceiptSinkResult ReceiptLogSink::append_workflow_receipt(const WorkflowReceipt& receipt) {
  return stored(
      log_.append(ReceiptLogKind::kWorkflowReceipt, workflow_receipt_to_value(receipt), &receipt));
}

ReceiptSinkResult ReceiptLogSink::append_policy_audit(const PolicyAuditReceipt& receipt) {
  return stored(log_.append(ReceiptLogKind::kPolicyAudit, policy_audit_receipt_to_value(receipt)));
}

std::shared_ptr<ReceiptSink> receipt_store_init() {
  // A function-local static, so the sink is built once, on the first call, and every later call
  // returns the same pointer; the log is placed in the receipts folder under the parent of that
  // folder's application-data path.
  static const std::shared_ptr<ReceiptSink> sink =
      std::make_shared<ReceiptLogSink>(ReceiptLogPlace{
          app_data_path(kReceiptsFolderName).parent_path().string(), std::string(kReceiptsFolderName)});
  return sink;
}

}  // namespace orvanta
