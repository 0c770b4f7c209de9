// Running actions the way the program does: the runtime with the built-in actions, a resource
// store holding real paths, and the process-wide receipt log in a private application-data folder.
//
// `AppDataFolder` must be registered as a global test environment before anything builds a
// runtime: the receipt log fixes its folder on first use.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../engines/router_fixtures.h"
#include "core/app_data.h"
#include "engine_common/reservation_registry.h"
#include "handlers/builtin_handlers.h"
#include "json/reader.h"
#include "json/writer.h"
#include "orvan/action_runtime.h"
#include "orvan/receipt_log.h"
#include "orvan/resource_store.h"
#include "platform/secret_buffer.h"
#include "temp_dir.h"

namespace orvanta::testing {

// Points APPDATA at a fresh folder for the whole test program.
class AppDataFolder final : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("APPDATA", dir_.str().c_str(), 1); }

 private:
  TempDir dir_;
};

// Every line the receipt log holds, oldest segment first.
inline std::vector<std::string> stored_log_lines() {
  const std::string folder = app_data_path("receipts").string();
  std::vector<std::string> lines;
  auto segments = list_receipt_segments(folder);
  if (!segments) return lines;
  for (const auto& [number, name] : *segments) {
    std::ifstream in(std::filesystem::path(folder) / name, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// The stored line of record `record_id` ("" when the log holds none, or more than one).
inline std::string stored_log_line(const std::string& record_id) {
  std::string found;
  int count = 0;
  for (std::string& line : stored_log_lines()) {
    auto value = json::parse(line);
    if (!value || !value->is_object()) continue;
    const json::Value* id = value->as_object().find("record_id");
    if (id != nullptr && id->is_string() && id->as_string() == record_id) {
      found = std::move(line);
      ++count;
    }
  }
  return count == 1 ? found : "";
}

// The line the log must hold for `receipt` under `record_id`, written at the time the stored line
// names (the one member a test cannot know beforehand).
inline std::string expected_log_line(const Receipt& receipt, const std::string& record_id,
                                     const std::string& stored) {
  std::string written_at = "?";
  if (auto value = json::parse(stored); value && value->is_object()) {
    const json::Value* at = value->as_object().find("written_at_unix_ms");
    uint64_t ms = 0;
    if (at != nullptr && at->get_u64(ms)) written_at = std::to_string(ms);
  }
  return R"({"envelope_version":"0.3","kind":"receipt","record_id":")" + record_id +
         R"(","written_at_unix_ms":)" + written_at +
         R"(,"receipt":)" + json::to_compact(receipt_to_json_value(receipt)) + "}";
}

// One request in its own store and runtime.
class ActionRun {
  class FirstProgressSink final : public ExecuteSink {
   public:
    FirstProgressSink(std::function<void(CancelCell&)> call, CancelCell& cell)
        : call_(std::move(call)), cell_(cell) {}
    void report_progress(uint8_t, uint32_t) override {
      if (call_ && !called_.exchange(true)) call_(cell_);
    }
    void report_item(std::string_view) override {}

   private:
    std::function<void(CancelCell&)> call_;
    CancelCell& cell_;
    std::atomic<bool> called_{false};
  };

 public:
  explicit ActionRun(std::string action) { request_.action = std::move(action); }

  // Registers `path` as the archive of the request ("archive" input member).
  void archive(const std::filesystem::path& path) {
    auto handle = register_archive_resource(store_, path.string());
    ASSERT_TRUE(handle.has_value()) << path;
    input_member("archive", *handle);
    handles_.push_back(std::move(*handle));
  }
  // Registers `path` as the extraction destination ("destination" input member).
  void destination(const std::filesystem::path& path) {
    auto handle = register_destination_resource(store_, path.string());
    ASSERT_TRUE(handle.has_value()) << path;
    input_member("destination", *handle);
    handles_.push_back(std::move(*handle));
  }
  // Registers `paths` as the inputs of a compression ("resources" input member, in order).
  void inputs(const std::vector<std::filesystem::path>& paths) {
    json::Array resources;
    for (const std::filesystem::path& path : paths) {
      auto handle = register_compress_inputs(store_, path.string());
      ASSERT_TRUE(handle.has_value()) << path;
      resources.push_back(reference(*handle));
      handles_.push_back(std::move(*handle));
    }
    input("resources", json::Value(std::move(resources)));
  }
  // Registers `path` as the archive a compression writes ("destination" input member).
  void output(const std::filesystem::path& path) {
    auto handle = register_output_resource(store_, path.string());
    ASSERT_TRUE(handle.has_value()) << path;
    input_member("destination", *handle);
    handles_.push_back(std::move(*handle));
  }
  void password(const std::string& text) {
    auto secret = register_secret(store_, platform::SecretBuffer::copy_of(text));
    ASSERT_TRUE(secret.has_value());
    request_.secret_refs["password"] = secret->id();
    secrets_.push_back(std::move(*secret));
  }
  void input(std::string key, json::Value value) {
    request_.input.as_object().append(std::move(key), std::move(value));
  }
  void option(std::string key, json::Value value) {
    request_.options.as_object().append(std::move(key), std::move(value));
  }

  // Called with the attempt's state before each of its moves (after the move's cancellation
  // check), with the task's cancellation cell.
  std::function<void(AttemptState, CancelCell&)> before_move;
  // Called once, on the engine's first progress report (possibly on an engine thread), with the
  // task's cancellation cell.
  std::function<void(CancelCell&)> on_first_progress;

  // Submits the request and runs its attempt as the program does.
  std::expected<Receipt, RuntimeError> run() {
    request_.request_id = "test-1";
    runtime_.after_transition_cancel_check = [this](TaskRecord& task) {
      if (before_move) before_move(task.snapshot.attempt.state, *task.cancel_cell);
    };
    auto submitted = submit_request(runtime_, request_);
    if (!submitted) return std::unexpected(submitted.error());
    attempt_id_ = submitted->attempt.attempt_id;
    auto task = runtime_task_view(runtime_, submitted->task_id, attempt_id_);
    if (!task) return std::unexpected(task.error());
    FirstProgressSink sink(on_first_progress, *task->cancel_cell);
    const bool read = runtime_.read_handlers.contains(request_.action);
    return read ? run_read_attempt(runtime_, submitted->task_id, attempt_id_, *store_, sink)
                : run_mutation_attempt(runtime_, submitted->task_id, attempt_id_, *store_, sink);
  }

  // The id under which the log stored the attempt's receipt.
  std::string record_id() const {
    auto it = runtime_.record_ids.find(attempt_id_);
    return it == runtime_.record_ids.end() ? "" : it->second;
  }

  const ActionRequest& request() const { return request_; }
  const ResourceStore& store() const { return *store_; }

 private:
  static json::Value reference(const ResourceHandle& handle) {
    json::Object ref;
    ref.append("resource_id", handle.id());
    return json::Value(std::move(ref));
  }
  void input_member(std::string key, const ResourceHandle& handle) {
    input(std::move(key), reference(handle));
  }

  std::shared_ptr<ResourceStore> store_ = ResourceStore::create();
  std::vector<ResourceHandle> handles_;
  std::vector<SecretHandle> secrets_;
  ActionRequest request_;
  ActionRuntime runtime_ = runtime_with_builtin_actions();
  std::string attempt_id_;
};

// Runs `run` and checks that the log holds exactly the receipt it returned; the receipt.
inline Receipt run_and_check_log(ActionRun& run) {
  auto receipt = run.run();
  EXPECT_TRUE(receipt.has_value()) << (receipt ? "" : std::string(runtime_error_code(receipt.error().kind)));
  if (!receipt) return Receipt{};
  const std::string record_id = run.record_id();
  EXPECT_FALSE(record_id.empty());
  const std::string stored = stored_log_line(record_id);
  EXPECT_EQ(stored, expected_log_line(*receipt, record_id, stored));
  return *std::move(receipt);
}

// A request's cancellation arriving as its attempt starts executing.
inline void cancel_as_execution_starts(AttemptState state, CancelCell& cell) {
  if (state == AttemptState::kPrepared) request_cancel(cell);
}

// A tar.gz of four files of 1 MiB of noise each, which the native codecs read, made with tar from
// the files it writes into `work`.
inline bool write_noise_tar_gz(const std::filesystem::path& work,
                               const std::filesystem::path& archive) {
  std::filesystem::create_directories(work);
  uint32_t state = 12345;
  std::vector<std::string> args{"-czf", archive.string(), "-C", work.string()};
  for (int i = 0; i < 4; ++i) {
    std::string bytes(1 << 20, '\0');
    for (char& c : bytes) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    const std::string name = "r" + std::to_string(i) + ".bin";
    write_file(work / name, bytes);
    args.push_back(name);
  }
  return run_program("/usr/bin/tar", args).exit_code == 0;
}

// Runs `run` and, on the engine's first progress report, cancels the task from another thread as
// the console handler does; the report returns once that thread has raised the running engine's
// flag and waits for the engine to stop. Checks the log as run_and_check_log does.
inline Receipt run_cancelled_while_the_engine_runs(ActionRun& run) {
  std::thread canceller;
  run.on_first_progress = [&canceller](CancelCell& cell) {
    canceller = std::thread([&cell] { request_cancel(cell); });
    while (process_reservation_registry().waiter_count() == 0) std::this_thread::yield();
  };
  Receipt receipt = run_and_check_log(run);
  EXPECT_TRUE(canceller.joinable());
  if (canceller.joinable()) canceller.join();
  return receipt;
}

inline std::string failure_code(const Receipt& receipt) {
  return receipt.failure ? receipt.failure->code : "";
}

}  // namespace orvanta::testing
