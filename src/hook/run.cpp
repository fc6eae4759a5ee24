#include "hook/run.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace zedod::hook {

const base::Error kErrUntrustedFolder = base::Error::Sentinel("hook folder not trusted");

namespace {

// "command:<command>" or "http:<url>"; empty for handlers that always run.
std::string RunKey(const Handler& h) {
  if ((h.type == "command" || h.type.empty()) && !h.command.empty()) return "command:" + h.command;
  if (h.type == "http" && !h.url.empty()) return "http:" + h.url;
  return "";
}

// What followers wait for: each leader's result, stored before `done` is set.
struct Leaders {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> done;  // guarded by mu; by result slot
};

}  // namespace

base::Result<Output> SafeExecute(const base::Context& ctx, Executor& executor,
                                 const Handler& handler, const Input& input) {
  try {
    return executor.Execute(ctx, Handler(handler), input);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("hook panic: {}", e.what()));
  } catch (...) {
    return base::Fail(base::Error("hook panic: unknown exception"));
  }
}

std::vector<HandlerResult> RunGroup(const base::Context& ctx, Executor* executor,
                                    const std::vector<Handler>& handlers, const Input& input,
                                    TrustGate& trust) {
  if (handlers.empty() || executor == nullptr) return {};
  const Input shared = input;  // read by every task
  std::vector<HandlerResult> results;
  results.reserve(handlers.size());
  for (const auto& h : handlers) results.push_back(HandlerResult{.handler = h});

  // Who runs: -1 for a handler that does not run (untrusted), its own index
  // for one that runs, the leader's index for a follower.
  std::vector<int> runs_as(handlers.size());
  std::map<std::string, int> leader_of;
  std::map<std::string, bool, std::less<>> trusted;
  for (size_t i = 0; i < handlers.size(); ++i) {
    const Handler& h = handlers[i];
    if (h.origin.NeedsTrust()) {
      auto it = trusted.find(h.origin.folder);
      if (it == trusted.end())
        it = trusted.emplace(h.origin.folder, trust.Trusted(h.origin.folder)).first;
      if (!it->second) {
        runs_as[i] = -1;
        results[i].err =
            base::Errorf("hook from {} not run: the folder is not trusted", h.origin.folder)
                .WithCause(kErrUntrustedFolder, false);
        continue;
      }
    }
    const std::string key = RunKey(h);
    if (key.empty()) {
      runs_as[i] = static_cast<int>(i);
      continue;
    }
    auto [it, inserted] = leader_of.emplace(key, static_cast<int>(i));
    runs_as[i] = it->second;
  }

  Leaders leaders;
  leaders.done.assign(handlers.size(), false);
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < handlers.size(); ++i) {
      if (runs_as[i] != static_cast<int>(i)) continue;
      tasks.emplace_back([&, i] {
        auto out = SafeExecute(ctx, *executor, handlers[i], shared);
        {
          std::lock_guard lock(leaders.mu);
          if (out) {
            results[i].output = std::move(*out);
          } else {
            results[i].err = out.error();
          }
          leaders.done[i] = true;
        }
        leaders.cv.notify_all();
      });
    }

    // Followers wait here, on the calling thread, for their leader or for
    // the context to end, whichever comes first.
    auto wake = ctx.OnCancel([&] {
      { std::lock_guard lock(leaders.mu); }
      leaders.cv.notify_all();
    });
    for (size_t i = 0; i < handlers.size(); ++i) {
      const int leader = runs_as[i];
      if (leader < 0 || leader == static_cast<int>(i)) continue;
      std::unique_lock lock(leaders.mu);
      leaders.cv.wait(lock, [&] { return leaders.done[leader] || ctx.Done(); });
      if (leaders.done[leader]) {
        results[i].output = results[leader].output;
        results[i].err = results[leader].err;
      } else {
        results[i].err = ctx.Err();
      }
    }
    wake.Stop();
  }  // joins every task
  return results;
}

}  // namespace zedod::hook
