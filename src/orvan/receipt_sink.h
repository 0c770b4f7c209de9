// Where the runtime hands the receipts it builds.
//
// A ReceiptSink takes one record per call and answers with the record id under which it stored
// it (none for a sink that stores nothing) or a failure without detail. The runtime starts with
// the null sink; the program's runtime uses the process-wide receipt log of the user's
// application-data folder.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "orvan/receipt.h"
#include "orvan/receipt_log.h"
#include "orvan/workflow_records.h"

namespace orvanta {

struct ReceiptSinkFailure {};

using ReceiptSinkResult = std::expected<std::optional<std::string>, ReceiptSinkFailure>;

class ReceiptSink {
 public:
  virtual ~ReceiptSink() = default;
  // The operation the runtime calls; identical to append_receipt.
  virtual ReceiptSinkResult persist_receipt(const Receipt& receipt) = 0;
  virtual ReceiptSinkResult append_receipt(const Receipt& receipt) = 0;
  virtual ReceiptSinkResult append_workflow_receipt(const WorkflowReceipt& receipt) = 0;
  virtual ReceiptSinkResult append_policy_audit(const PolicyAuditReceipt& receipt) = 0;
};

// Accepts every record, stores nothing and returns no record id.
class NullReceiptSink final : public ReceiptSink {
 public:
  ReceiptSinkResult persist_receipt(const Receipt&) override { return std::nullopt; }
  ReceiptSinkResult append_receipt(const Receipt&) override { return std::nullopt; }
  ReceiptSinkResult append_workflow_receipt(const WorkflowReceipt&) override { return std::nullopt; }
  ReceiptSinkResult append_policy_audit(const PolicyAuditReceipt&) override { return std::nullopt; }
};

// The sink backed by a receipt log in a folder.
class ReceiptLogSink final : public ReceiptSink {
 public:
  explicit ReceiptLogSink(std::string folder, ReceiptLogLimits limits = {});
  explicit ReceiptLogSink(ReceiptLogPlace place, ReceiptLogLimits limits = {});

  ReceiptSinkResult persist_receipt(const Receipt& receipt) override;
  ReceiptSinkResult append_receipt(const Receipt& receipt) override;
  ReceiptSinkResult append_workflow_receipt(const WorkflowReceipt& receipt) override;
  ReceiptSinkResult append_policy_audit(const PolicyAuditReceipt& receipt) override;

  ReceiptLog& log() { return log_; }

 private:
  ReceiptLog log_;
};

// The process-wide sink over the log in "receipts" of the application-data folder, created by
// the first call (the folder is fixed then) and shared afterwards. Both "Orvanta" and "receipts"
// go through the checked opening (ReceiptLogPlace).
std::shared_ptr<ReceiptSink> receipt_store_init();

}  // namespace orvanta
