/*
 * Tests for the helpers that start and control engine child processes. They cover Windows-style
 * argument quoting, bounded head and tail capture of a child's output pipe, and the size limit of
 * the password stdin pipe. They also cover the reservation and job machinery that spawns, limits,
 * cancels and releases engine processes. The reservation tests follow one order: acquire a
 * reservation, attach a child to it, wait for the child, then call finish_engine_child, which is
 * what releases the reservation. Process-group probes through kill confirm that no descendants
 * outlive the job.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_common/active_child.h"
#include "engines/child_process.h"
#include "platform/child_process.h"

namespace orvanta {
namespace {

using ::testing::HasSubstr;

// Signal 0 sent to a negative pid only probes the group. EPERM means members still exist but
// cannot be signalled, so it also counts as existing.
bool group_exists(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

void wait_group_gone(pid_t group) {
  // This polls at most 500 times with 10 ms between probes, about five seconds. It returns even if
  // the group is still alive and leaves the verdict to the caller's check.
  for (int i = 0; i < 500 && group_exists(group); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(QuoteCommandLine, WindowsQuotingRules) {
  // Backslashes are doubled only when a quote follows them. A trailing "dir\\" needs no quotes and
  // stays as is, while "my dir\\" is quoted and its final backslash is doubled so that the closing
  // quote is not escaped. An empty argument becomes a pair of quotes, and a tab forces quoting.
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "\"a b\""},
      {"a", "a"},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"dir\\", "dir\\"},
      {"my dir\\", "\"my dir\\\\\""},
      {"", "\"\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& [argument, quoted] : cases) {
    EXPECT_EQ(quote_command_line(argument), quoted) << argument;
  }
}

// Writes `text` into a pipe in pieces of `step` bytes from another thread and captures it.
CapturedOutput capture(const std::string& text, size_t step, size_t head, size_t tail) {
  auto pipe = platform::make_pipe();
  EXPECT_TRUE(pipe);
  // The write end is moved into the writer thread, so the reader's end of stream follows the
  // writer finishing.
  std::thread writer([&, fd = std::move(pipe->second)]() {
    for (size_t at = 0; at < text.size(); at += step) {
      const std::string piece = text.substr(at, step);
      EXPECT_EQ(::write(fd.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
  });
  // Reading runs while the writer is still sending pieces, so the capture sees the text split at
  // arbitrary points.
  auto out = capture_child_output(pipe->first.get(), head, tail);
  writer.join();
  EXPECT_TRUE(out);
  return out.value_or(CapturedOutput{});
}

TEST(CaptureChildOutput, HeadAndTailWhateverTheReads) {
  // For every piece size the head keeps the first 4 bytes and the tail the last 4. With "012345"
  // the tail is only "45", so bytes already in the head are not repeated, and total still counts
  // all 6.
  for (size_t step : {1, 3, 10}) {
    CapturedOutput ten = capture("0123456789", step, 4, 4);
    EXPECT_EQ(ten.head, "0123");
    EXPECT_EQ(ten.tail, "6789");
    EXPECT_EQ(ten.total, 10u);
    CapturedOutput six = capture("012345", step, 4, 4);
    EXPECT_EQ(six.head, "0123");
    EXPECT_EQ(six.tail, "45");
    EXPECT_EQ(six.total, 6u);
  }
  // A tail limit of zero keeps no tail but still counts all 10 bytes.
  CapturedOutput no_tail = capture("0123456789", 2, 4, 0);
  EXPECT_EQ(no_tail.tail, "");
  EXPECT_EQ(no_tail.total, 10u);
}

TEST(PasswordStdinPipe, LimitAndEmpty) {
  // Exactly kMaxPasswordPipeBytes is accepted, one byte more fails with kTooLong, and an empty
  // password yields a pipe whose first read returns end of stream.
  std::vector<unsigned char> at_limit(kMaxPasswordPipeBytes, 'p');
  EXPECT_TRUE(password_stdin_pipe(at_limit));
  at_limit.push_back('p');
  auto over = password_stdin_pipe(at_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), PasswordPipeFailure::kTooLong);
  auto empty = password_stdin_pipe({});
  ASSERT_TRUE(empty);
  char c;
  EXPECT_EQ(platform::read_some(empty->get(), std::span<char>(&c, 1)).value(), 0u);
}

TEST(SpawnEngineInJob, LimitedChildAttachedToItsReservation) {
  auto guard = acquire_reservation({"/tmp/orvanta-engine-job-test"});
  ASSERT_TRUE(guard);
  auto engine = spawn_engine_in_job(std::move(*guard), "/bin/sh",
                                    {"-c", "echo started; /bin/true; echo forked"}, "/");
  ASSERT_TRUE(engine);
  auto out = read_to_end(engine->standard_output.get());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "started\n");  // the job cannot start a further process: the shell gives up
  // The shell exits with status 2, yet the reservation stays held until finish_engine_child is
  // called.
  EXPECT_EQ(engine->process.wait().value(), 2);
  EXPECT_FALSE(reservation_is_released(engine->reservation_id));
  finish_engine_child(engine->reservation_id, engine->process);
  EXPECT_TRUE(reservation_is_released(engine->reservation_id));
}

TEST(SpawnEngineInJob, FailureDropsTheReservation) {
  auto guard = acquire_reservation({"/tmp/orvanta-engine-job-fail"});
  ASSERT_TRUE(guard);
  const uint64_t id = guard->id();
  // A failed start gives the reservation back at once, so the same path can be reserved again.
  auto engine = spawn_engine_in_job(std::move(*guard), "/nonexistent/unar", {}, "/");
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), platform::SpawnFailure::kStart);
  EXPECT_TRUE(reservation_is_released(id));
  EXPECT_TRUE(acquire_reservation({"/tmp/orvanta-engine-job-fail"}));
}

TEST(SpawnEngineInJob, CancellationKillsTheWholeJob) {
  auto guard = acquire_reservation({});
  ASSERT_TRUE(guard);
  // Without the process limit the shell can start a grandchild that keeps the pipe open.
  platform::ChildSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", "sleep 60 & echo started; wait"};
  auto child = platform::spawn_child(std::move(spec));
  ASSERT_TRUE(child);
  // Job control is built over an already running child and then attached, which yields the id that
  // the canceller uses.
  auto control = sevenzip_job_control(child->process);
  ASSERT_TRUE(control);
  const uint64_t id = attach_child_to_reservation(std::move(*guard), std::move(*control));
  const pid_t group = child->process.process_group();

  char line[16];
  // Reading the first output line ensures the shell has started its background sleep before
  // cancelling.
  ASSERT_GT(platform::read_some(child->standard_output.get(), line).value(), 0u);
  // Cancelling runs on another thread while this thread blocks reading the pipe.
  std::thread canceller([id] { EXPECT_TRUE(cancel_reservation_child(id).value()); });
  // The pipe ends only when every member of the job has gone.
  EXPECT_TRUE(read_to_end(child->standard_output.get()));
  // Death by signal is reported as 128 plus the signal number.
  EXPECT_EQ(child->process.wait().value(), 128 + SIGKILL);
  EXPECT_TRUE(reservation_cancel_requested(id));
  // Finishing the child happens before the canceller is joined, and the release is checked only
  // after both have run.
  finish_engine_child(id, child->process);
  canceller.join();
  EXPECT_TRUE(reservation_is_released(id));
  // Kill delivery is asynchronous, so the group is polled until it disappears.
  wait_group_gone(group);
  EXPECT_FALSE(group_exists(group));
}

TEST(JobCanceller, ReleasingTheReservationEndsWhatIsLeftInTheJob) {
  auto guard = acquire_reservation({});
  ASSERT_TRUE(guard);
  platform::ChildSpec spec;
  spec.program = "/bin/sh";
  // The shell exits at once with status 0 and leaves the sleep in its process group.
  spec.arguments = {"-c", "sleep 60 & exit 0"};
  auto child = platform::spawn_child(std::move(spec));
  ASSERT_TRUE(child);
  auto control = sevenzip_job_control(child->process);
  ASSERT_TRUE(control);
  const uint64_t id = attach_child_to_reservation(std::move(*guard), std::move(*control));
  const pid_t group = child->process.process_group();
  EXPECT_EQ(child->process.wait().value(), 0);
  EXPECT_TRUE(group_exists(group));  // the sleeping grandchild
  // Finishing the child ends what remains of its job, including the sleeping grandchild.
  finish_engine_child(id, child->process);
  wait_group_gone(group);
  EXPECT_FALSE(group_exists(group));
}

TEST(ProcessCanceller, AnEndedProcessCountsAsStopped) {
  platform::ChildSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", "exit 0"};
  auto child = platform::spawn_child(std::move(spec));
  ASSERT_TRUE(child);
  // The handle is duplicated before waiting, so the canceller holds a handle to a process that has
  // already ended.
  auto pidfd = duplicate_process_handle(child->process);
  ASSERT_TRUE(pidfd);
  ASSERT_TRUE(child->process.wait());
  ProcessCanceller canceller(std::move(*pidfd));
  // Terminating an exited process succeeds both before and after it is reaped, and a default
  // ChildProcess has no handle to duplicate.
  EXPECT_TRUE(canceller.terminate());
  child->process.reap();
  EXPECT_TRUE(canceller.terminate());
  EXPECT_FALSE(duplicate_process_handle(platform::ChildProcess{}));
}

}  // namespace
}  // namespace orvanta
