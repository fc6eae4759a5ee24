// Team-presence figures, each printed beside its goal: one analysis of the
// intent extractor end to end (the side-model call, the task's creation and
// its heartbeat) against an instant loopback model and backend, and one
// heartbeat of the team-task client. "Our own time" is this process's CPU
// time: the loopback servers run in a child process, so their work is not
// counted.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/json.h"
#include "cli/llm/ziruva/ziruva.h"
#include "cli/presence/client.h"
#include "cli/presence/intent.h"
#include "fakegateway/fake_gateway.h"
#include "smoke.h"

namespace {

namespace presence = zedod::cli::presence;
namespace fakegateway = zedod::fakegateway;
using zedod::base::Context;

// The model's fixed verdict: a development task with no existing id, so the analysis has to create
// one and goes through its longest path.
constexpr std::string_view kAnswer =
    R"({"is_dev_task":true,"task":"team presence","existing_task_id":null})";

// The loopback servers, in a child process until `stop` reads end of file.
struct Servers {
  // The child to wait for, and the write end of the pipe that keeps it running. Whoever holds a
  // Servers must close stop before waiting on pid, or the wait would not end.
  pid_t pid = -1;
  int stop = -1;
  unsigned model_port = 0;
  unsigned backend_port = 0;
};

// Forks the child that runs both servers and returns once their ports are known. One pipe carries
// the port numbers to the parent; the other carries no data, and its closing is the signal to
// stop.
Servers StartServers() {
  int ports[2];
  int stop[2];
  if (::pipe(ports) != 0 || ::pipe(stop) != 0) std::abort();
  const std::string answer = fakegateway::AnthropicTextBody(kAnswer);
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  // The child drops its own copy of the stop pipe's write end. While it held one, its read below
  // could never reach end of file.
  if (pid == 0) {
    ::close(ports[0]);
    ::close(stop[1]);
    // Created after the fork, so the servers' threads and CPU time belong to the child.
    fakegateway::FakeGateway model;
    fakegateway::FakeGateway backend;
    model.SetHandler([&answer](const fakegateway::RecordedRequest&) {
      return fakegateway::Response::Sse(answer, 0);
    });
    // A POST gets the task id t-1, which main checks for after each analysis; other methods get a
    // success reply with null data.
    backend.SetHandler([](const fakegateway::RecordedRequest& r) {
      if (r.method == "POST") {
        return fakegateway::Response::Json(
            R"({"code":0,"message":"ok","data":{"id":"t-1","status":"in_progress"}})");
      }
      return fakegateway::Response::Json(R"({"code":0,"message":"ok","data":null})");
    });
    unsigned both[2] = {model.Port(), backend.Port()};
    if (::write(ports[1], both, sizeof both) != static_cast<ssize_t>(sizeof both)) ::_exit(1);
    char c;
    // Blocks until the parent closes its end. The kernel also closes that end if the parent exits
    // early, so the child does not outlive it for long.
    while (::read(stop[0], &c, 1) > 0) {
    }
    // Stopped by hand because _exit runs no destructors. It also avoids flushing stdio buffers
    // copied from the parent.
    model.Stop();
    backend.Stop();
    ::_exit(0);
  }
  ::close(ports[1]);
  ::close(stop[0]);
  Servers s{.pid = pid, .stop = stop[1]};
  unsigned both[2];
  // Waits for the child to report. The parent has already closed its own write end, so a child
  // that dies first gives a short read and an abort, not a hang.
  if (::read(ports[0], both, sizeof both) != static_cast<ssize_t>(sizeof both)) std::abort();
  ::close(ports[0]);
  s.model_port = both[0];
  s.backend_port = both[1];
  return s;
}

// User plus system time of all threads in this process, in milliseconds: 1 s and 250,000 us give
// 1250. Children are not included under RUSAGE_SELF.
double ProcessCPUMillis() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

template <class F>
void Measure(const char* name, int runs, double goal_ms, F once) {
  once();  // connections opened, clients built
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = ProcessCPUMillis();
  for (int i = 0; i < runs; ++i) once();
  // Mean per run, not a median, so one slow run shifts the figure.
  const double cpu = (ProcessCPUMillis() - cpu_start) / runs;
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start)
          .count() /
      runs;
  std::printf("%-44s %8.3f ms own CPU (wall %.3f ms)   goal <= %.0f ms\n", name, cpu, wall,
              goal_ms);
}

}  // namespace

int main() {
  // Comes first so that the fork happens before this process creates clients that may start
  // threads; a forked child keeps only the calling thread.
  Servers servers = StartServers();
  const std::string model_url = "http://127.0.0.1:" + std::to_string(servers.model_port);
  const std::string backend_url = "http://127.0.0.1:" + std::to_string(servers.backend_port);
  const int runs = zedod::bench::SmokeOr(200, 2);
  {
    // This block destroys the router and clients before the servers are told to stop.
    zedod::provider::Router router;
    // With no retries, a failed call shows up as a failure and does not hide as a slow run.
    auto llm = std::make_shared<zedod::cli::llm::ziruva::Ziruva>(zedod::cli::llm::ziruva::Config{
        .base_url = model_url,
        .token_source = [] { return zedod::base::Result<std::string>("token"); },
        .retry = {.max_retries = 0}});
    router.Register("anthropic", [llm] { return llm; });
    auto client = std::make_shared<presence::Client>(
        backend_url, [] { return zedod::base::Result<std::string>("token"); }, 42);
    const presence::SessionInfo info{.repo_url = "git@example.com:team/app.git",
                                     .branch = "main",
                                     .user_email = "ada@example.com",
                                     .workspace_id = 42,
                                     .session_id = "s-1",
                                     .client_version = "bench"};
    Measure("analysis (model call, create, heartbeat)", runs, 5, [&] {
      // A new extractor for each run, so a task id kept by the previous one cannot satisfy the
      // check below.
      presence::IntentExtractor x(router, {"anthropic/m-presence"}, client, info);
      x.Analyze(Context::Background(), "implement the team panel");
      if (x.CurrentTaskID() != "t-1") {
        std::fprintf(stderr, "analysis did not create the task\n");
        std::exit(1);
      }
    });
    // Five times as many runs as the analysis, 1000 in a full run, since one heartbeat is a much
    // smaller piece of work.
    Measure("heartbeat", runs * 5, 1, [&] {
      if (!client->UpdateTask(Context::Background(), "t-1", {})) {
        std::fprintf(stderr, "heartbeat failed\n");
        std::exit(1);
      }
    });
  }
  ::close(servers.stop);
  // Closing the pipe has ended the child's read loop, so this wait collects it once its servers
  // have stopped.
  int status = 0;
  ::waitpid(servers.pid, &status, 0);
  return 0;
}
