// Input that arrives while a turn runs: enqueue-and-lease throughput of the
// asynchronous input queue with four producer threads and one consumer, and
// the cost of draining one text interjection into a tool batch's reminder;
// each printed beside its goal.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "agent/input_queue.h"
#include "agent/interjection.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

constexpr double kDrainGoalMicros = 20.0;  // one text interjection into the reminder
constexpr int kProducers = 4;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  // With 250,000 each, the four producers put 1,000,000 envelopes through the queue.
  const int per_producer = bench::SmokeOr(250'000, 100);
  agent::AsyncInputQueue queue;
  // Counts producers still at work; the consumer reads it to tell a queue that is empty for now
  // from one that will stay empty.
  std::atomic<int> running{kProducers};
  size_t leased = 0, leases = 0;
  const auto start = Clock::now();
  {
    // Leaving this block joins the threads, so the elapsed time taken after it covers starting and
    // joining them too.
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      // p is captured by value because the loop changes it while the threads run; the rest is
      // captured by reference and outlives them.
      producers.emplace_back([&, p] {
        for (int i = 0; i < per_producer; ++i) {
          // Mixes the two kinds one to three: of 250,000 rounds, 62,500 are task notifications and
          // 187,500 are user inputs. The id joins producer and round, e.g. "2-8", so no two
          // notifications share one.
          if (i % 4 == 0) {
            queue.EnqueueTaskNotification(agent::TaskNotification{
                .source = "bg_bash", .task_id = std::to_string(p) + "-" + std::to_string(i),
                .kind = "task_completed", .summary = "done"});
          } else {
            queue.EnqueueUserInput("cron", "scheduled prompt");
          }
        }
        // Must follow the last enqueue: once the count reads zero, nothing more can arrive.
        running.fetch_sub(1);
      });
    }
    const size_t total = static_cast<size_t>(kProducers) * static_cast<size_t>(per_producer);
    while (leased < total) {
      if (auto lease = queue.LeaseNext()) {
        // One lease may carry several envelopes, so envelopes decide when the loop ends and leases
        // are counted separately.
        leased += lease->envelopes.size();
        ++leases;
        queue.Ack(lease->id);
      } else if (running.load() == 0 && queue.PendingSize() == 0) {
        // Ends the loop if fewer envelopes than expected come out. The producer count is read
        // before the queue size, so an empty queue seen here is final.
        break;
      } else {
        std::this_thread::yield();
      }
    }
  }
  const double secs = Seconds(Clock::now() - start);
  std::printf("input queue: enqueue and lease, %d producers: %10.0f envelopes/s  (%zu in %zu leases)\n",
              kProducers, static_cast<double>(leased) / secs, leased, leases);

  agent::InterjectReminderProvider provider{[](const event::Event&) {}};
  const std::vector<message::Message> none;
  const agent::ReminderContext ctx{"", none};
  const int rounds = bench::SmokeOr(200'000, 10);
  Clock::duration spent{};
  for (int i = 0; i < rounds; ++i) {
    provider.Enqueue("please also run the linter before you finish");
    const auto t0 = Clock::now();
    auto r = provider.Provide(3, ctx);
    // Only Provide is on the clock; the Enqueue that gives it one text per round is not.
    spent += Clock::now() - t0;
    // A drain that yields no text would look fast, so it ends the benchmark instead of counting.
    if (!r || r->text.empty()) return 1;
  }
  const double per = std::chrono::duration<double, std::micro>(spent).count() / rounds;
  std::printf("interjection: one text into the batch reminder: %8.3f us   goal <= %.1f us\n", per,
              kDrainGoalMicros);
  return 0;
}
