/*
 * Checks the failure record that failure_for_resource_error gives for each of the 16 ResourceError
 * values. A missing resource maps to an input failure that is not retryable. A missing or
 * non-UTF-8 secret maps to a retryable input failure. kStoreBroken gives a retryable internal
 * failure. Every other error gives a non-retryable internal capability failure.
 */
#include <string>

#include <gtest/gtest.h>

#include "orvan/archive_common.h"
#include "orvan/resource_store.h"

namespace orvanta {
namespace {

TEST(FailureForResourceError, EveryStoreError) {
  using R = ResourceError;
  using C = FailureCategory;
  const struct {
    R error;
    std::string code;
    C category;
    bool retryable;
  } rows[] = {
      {R::kUnresolvable, "archive.capability_unavailable", C::kInternal, false},
      {R::kNotRegularFile, "archive.capability_unavailable", C::kInternal, false},
      {R::kParentMissing, "archive.capability_unavailable", C::kInternal, false},
      {R::kDestinationRefused, "archive.capability_unavailable", C::kInternal, false},
      {R::kInvalidName, "archive.capability_unavailable", C::kInternal, false},
      {R::kOutputExists, "archive.capability_unavailable", C::kInternal, false},
      {R::kTooManyResources, "archive.capability_unavailable", C::kInternal, false},
      {R::kResourceIdsExhausted, "archive.capability_unavailable", C::kInternal, false},
      {R::kResourceMissing, "archive.resource_unavailable", C::kInput, false},
      {R::kSecretEmpty, "archive.capability_unavailable", C::kInternal, false},
      {R::kSecretTooLong, "archive.capability_unavailable", C::kInternal, false},
      {R::kTooManySecrets, "archive.capability_unavailable", C::kInternal, false},
      {R::kSecretIdsExhausted, "archive.capability_unavailable", C::kInternal, false},
      {R::kSecretMissing, "archive.secret_unavailable", C::kInput, true},
      {R::kSecretNotUtf8, "archive.secret_unavailable", C::kInput, true},
      {R::kStoreBroken, "archive.capability_unavailable", C::kInternal, true},
  };
  // The count keeps the table in step with the 16 values it lists.
  ASSERT_EQ(std::size(rows), 16u);
  for (const auto& row : rows) {
    EXPECT_EQ(failure_for_resource_error(row.error),
              (FailureRecord{row.code, row.category, row.retryable}))
        << int(resource_error_number(row.error));
  }
}

}  // namespace
}  // namespace orvanta
