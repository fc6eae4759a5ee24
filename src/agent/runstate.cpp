// Run-state records: the state of a paused or idle turn that is not a
// message ("runtime-state"), the start and end of each run
// ("run-lifecycle"), and the lease that keeps two runners off one session.
// All of it is on only when the host gives an owner id or a run coordinator.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/runstate.h"
#include "base/crypto.h"

namespace zedod::agent {

// What BeginRun returns when the coordinator reports that another runner holds the session;
// callers can test for it with base::Is.
const base::Error kErrSessionOwned =
    base::Error::Sentinel("agent: session is owned by another runner");

namespace {

// Shared by every agent of the process: 1 for the first record written.
std::atomic<int64_t> g_runtime_state_seq{0};

// The exact text that MarshalJSON puts around the content of a user message without ids.
// EncodeBlocks cuts both parts off; DecodeBlocks puts back only the first and closes the object
// itself.
constexpr std::string_view kEmptyUserPrefix = R"({"role":"user","content":)";
constexpr std::string_view kEmptyUserSuffix = R"(,"uuid":"","parent_uuid":""})";

int64_t UnixMillis(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
      .count();
}

// Writes a "run-lifecycle" or "runtime-state" header.
void WriteHeader(base::json::Writer& w, std::string_view type, std::string_view session_id,
                 std::string_view owner_id) {
  w.Key("type").String(type);
  w.Key("sessionId").String(session_id);
  w.StringIfNotEmpty("ownerId", owner_id);
}

}  // namespace

// The content array of a user message holding `blocks`; "" for none.
base::Result<std::string> EncodeBlocks(const std::vector<message::ContentBlock>& blocks) {
  if (blocks.empty()) return std::string();
  message::Message m{.role = std::string(message::kRoleUser), .content = blocks};
  auto text = message::MarshalJSON(m);
  if (!text) return base::Fail(text.error());
  std::string_view s = *text;
  // A change in the marshalled form has to fail here, since cutting fixed lengths would otherwise
  // give broken JSON. The text {"role":"user","content":[X],"uuid":"","parent_uuid":""} leaves
  // [X].
  if (!s.starts_with(kEmptyUserPrefix) || !s.ends_with(kEmptyUserSuffix)) {
    return base::Fail(base::Error("encode blocks: unexpected message form"));
  }
  s.remove_prefix(kEmptyUserPrefix.size());
  s.remove_suffix(kEmptyUserSuffix.size());
  return std::string(s);
}

// The inverse of EncodeBlocks: an empty string stands for no blocks, and anything else has to be a
// content array.
base::Result<std::vector<message::ContentBlock>> DecodeBlocks(std::string_view raw) {
  if (raw.empty()) return std::vector<message::ContentBlock>{};
  std::string text(kEmptyUserPrefix);
  text += raw;
  text += "}";
  auto m = message::UnmarshalJSON(text);
  if (!m) return base::Fail(m.error());
  return std::move(m->content);
}

// Gives the outcome and the error class of a lifecycle record. The first match wins, so a user's
// cancel is told apart from a context that was cancelled otherwise.
std::pair<std::string, std::string> ClassifyExitError(const base::Status& result) {
  if (result) return {"completed", ""};
  const base::Error& err = result.error();
  if (base::Is(err, permission::kErrInterrupted)) return {"interrupted", "interrupted"};
  if (base::Is(err, kErrCancelledByUser)) return {"cancelled", "cancelled"};
  if (base::Is(err, base::kCanceled)) return {"cancelled", "ctx_cancelled"};
  std::string text = err.What();
  // Caps the error text at 256 bytes in the record.
  if (text.size() > 256) text.resize(256);
  return {"errored", text};
}

// A session id is required in every case, since the records are stored under it; beyond that,
// either a coordinator or an owner id is enough.
bool Agent::RunRecordsOn() const {
  return (run_coordinator_ || !owner_id_.empty()) && !agent_ctx_.session_id.empty();
}

// Copies each part of the state under that part's own lock, then encodes the copies. A record is
// appended only when the state differs from the last one this agent wrote.
base::Status Agent::DumpRuntimeState(const base::Context& ctx) {
  if (!RunRecordsOn()) return base::Ok();
  // Held to the end, because last_runtime_state_ is compared and then updated; two dumps at once
  // could otherwise both write the same state.
  std::lock_guard dump_lock(dump_mu_);
  std::optional<permission::InterruptInfo> last;
  std::optional<std::vector<permission::InterruptInfo>> pending;
  {
    std::lock_guard lock(interrupt_mu_);
    last = last_interrupt_;
    pending = pending_interrupts_;
  }
  std::map<std::string, ResolutionEnvelope> resolutions;
  std::map<std::string, std::string> results;  // id -> content array
  {
    std::lock_guard lock(resolution_mu_);
    if (pending_resolutions_) resolutions = *pending_resolutions_;
    if (pending_tool_results_) {
      for (const auto& [id, blocks] : *pending_tool_results_) {
        auto enc = EncodeBlocks(blocks);
        // Results that cannot be encoded, or hold no blocks, are left out so that the rest of the
        // state is still saved.
        if (enc && !enc->empty()) results[id] = std::move(*enc);
      }
    }
  }
  std::vector<InterjectEntrySnap> interjects = interject_->Snapshot();
  AsyncInputQueue::Saved queued = async_input_->Snapshot();
  std::optional<PlanState> plan = PlanStateSnapshot();
  std::optional<ExtractorSnapshot> cursor;
  if (memory_extractor_) {
    ExtractorSnapshot s = memory_extractor_->Snapshot();
    // A cursor still at its initial values is not worth a field; restoring without it leaves the
    // extractor as it is.
    if (s.last_msg_index != 0 || s.call_count != 0 || s.extracted) cursor = s;
  }
  // Called twice on the same copies. With zero for seq and ts the text depends on the state alone
  // and can be compared; the second call adds the real values.
  auto encode = [&](int64_t seq, int64_t ts) {
    base::json::Writer w;
    w.BeginObject();
    WriteHeader(w, "runtime-state", agent_ctx_.session_id, owner_id_);
    w.Key("seq").Int(seq);
    w.Key("ts").Int(ts);
    if (last) {
      w.Key("lastInterrupt");
      WriteJSON(w, *last);
    }
    if (pending && !pending->empty()) {
      w.Key("pendingInterrupts").BeginArray();
      for (const auto& i : *pending) WriteJSON(w, i);
      w.EndArray();
    }
    if (!resolutions.empty()) {
      w.Key("pendingResolutions").BeginObject();
      for (const auto& [id, env] : resolutions) {
        w.Key(id).BeginObject().Key("kind").String(env.kind).Key("payload");
        // The payload is JSON text already and is written raw. An empty one would leave the key
        // without a value, so it becomes null, which RestoreRuntimeState reads back as empty.
        if (env.payload.empty()) {
          w.Null();
        } else {
          w.Raw(env.payload);
        }
        w.EndObject();
      }
      w.EndObject();
    }
    if (!results.empty()) {
      w.Key("pendingToolResults").BeginObject();
      for (const auto& [id, blocks] : results) {
        w.Key(id).BeginObject().Key("blocks").RawCompacted(blocks).EndObject();
      }
      w.EndObject();
    }
    if (!interjects.empty()) {
      w.Key("interjectQueue").BeginArray();
      for (const auto& e : interjects) {
        w.BeginObject().Key("id").String(e.id);
        w.StringIfNotEmpty("text", e.text);
        if (!e.blocks_json.empty()) w.Key("blocks").RawCompacted(e.blocks_json);
        w.EndObject();
      }
      w.EndArray();
    }
    if (!queued.pending.empty()) {
      w.Key("asyncQueue").BeginArray();
      for (const auto& e : queued.pending) WriteJSON(w, e);
      w.EndArray();
    }
    if (!queued.leased.empty()) {
      w.Key("asyncLeased").BeginObject();
      for (const auto& [id, list] : queued.leased) {
        w.Key(id).BeginArray();
        for (const auto& e : list) WriteJSON(w, e);
        w.EndArray();
      }
      w.EndObject();
    }
    if (plan) {
      w.Key("planState");
      WriteJSON(w, *plan);
    }
    if (cursor) {
      w.Key("memoryExtractor").BeginObject().Key("lastMsgIndex").Int(cursor->last_msg_index);
      w.IntIfNotZero("callCount", cursor->call_count);
      w.BoolIfTrue("extracted", cursor->extracted);
      w.EndObject();
    }
    w.EndObject();
    return std::move(w).Finish();
  };
  auto plain = encode(0, 0);
  if (!plain) return base::Fail(plain.error());
  if (*plain == last_runtime_state_) return base::Ok();
  // A number is drawn only for a record about to be written. fetch_add returns the old value, so
  // the first record gets 1.
  auto record = encode(g_runtime_state_seq.fetch_add(1) + 1, UnixMillis(*clock_));
  if (!record) return base::Fail(record.error());
  if (auto st = session_store_->AppendRaw(ctx, agent_ctx_.session_id, *record); !st) return st;
  // Set only after the append succeeded; after a failure the next dump sees a difference and tries
  // again.
  last_runtime_state_ = std::move(*plain);
  return base::Ok();
}

// Puts back the newest readable record. It reports no errors, and a field the record lacks leaves
// the matching member untouched.
void Agent::RestoreRuntimeState(const base::Context& ctx) {
  if (!RunRecordsOn()) return;
  auto rows = session_store_->LoadRaw(ctx, agent_ctx_.session_id, "runtime-state");
  if (!rows || rows->empty()) return;
  std::optional<base::json::Json> record;
  // Searched from the end, so a damaged last row falls back to the one before it.
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
    auto parsed = base::json::Parse(it->text);
    if (parsed && parsed->is_object()) {
      record = std::move(*parsed);
      break;
    }
  }
  if (!record) return;
  const auto& r = *record;
  if (const auto* v = base::json::Field(r, "lastInterrupt"); v && !v->is_null()) {
    if (auto info = permission::InterruptInfoFromJSON(*v)) SetLastInterrupt(std::move(*info));
  }
  if (const auto* v = base::json::Field(r, "pendingInterrupts");
      v && v->is_array() && !v->empty()) {
    std::vector<permission::InterruptInfo> list;
    for (const auto& item : *v) {
      // An entry that cannot be read is dropped and the others are kept.
      if (auto info = permission::InterruptInfoFromJSON(item)) list.push_back(std::move(*info));
    }
    std::lock_guard lock(interrupt_mu_);
    pending_interrupts_ = std::move(list);
  }
  // Unset means the record says nothing, and the member stays as it is; an empty object in the
  // record gives an empty map, which replaces it.
  std::optional<std::map<std::string, ResolutionEnvelope>> resolutions;
  if (const auto* v = base::json::Field(r, "pendingResolutions"); v && v->is_object()) {
    resolutions.emplace();
    for (const auto& [id, env] : v->items()) {
      ResolutionEnvelope e;
      if (const auto* k = base::json::Field(env, "kind"); k && k->is_string()) {
        e.kind = k->get<std::string>();
      }
      if (const auto* p = base::json::Field(env, "payload"); p && !p->is_null()) {
        auto text = base::json::Write(*p);
        if (text) e.payload = std::move(*text);
      }
      (*resolutions)[id] = std::move(e);
    }
  } else if (const auto* a = base::json::Field(r, "pendingApproval"); a && a->is_object()) {
    resolutions.emplace();
    for (const auto& [id, approved] : a->items()) {
      // This form maps each id to a plain boolean and is read only when pendingResolutions is not
      // an object. A value that is not a boolean counts as not approved.
      bool yes = approved.is_boolean() && approved.get<bool>();
      (*resolutions)[id] =
          ResolutionEnvelope{std::string(tool::kInterruptApproval),
                             yes ? R"({"approved":true})" : R"({"approved":false})"};
    }
  }
  std::optional<std::map<std::string, std::vector<message::ContentBlock>>> results;
  // Kept apart from results, because an object with no usable entry must still clear
  // pending_tool_results_, while an absent field must not.
  bool results_present = false;
  if (const auto* v = base::json::Field(r, "pendingToolResults"); v && v->is_object()) {
    results_present = true;
    for (const auto& [id, entry] : v->items()) {
      const auto* blocks = base::json::Field(entry, "blocks");
      if (blocks == nullptr) continue;
      auto text = base::json::Write(*blocks);
      if (!text) continue;
      auto decoded = DecodeBlocks(*text);
      if (!decoded || decoded->empty()) continue;
      if (!results) results.emplace();
      (*results)[id] = std::move(*decoded);
    }
  }
  {
    // Resolutions and results are set under one lock, so a reader never sees one from the record
    // beside the other from before.
    std::lock_guard lock(resolution_mu_);
    if (resolutions) pending_resolutions_ = std::move(resolutions);
    if (results_present) pending_tool_results_ = std::move(results);
  }
  if (const auto* v = base::json::Field(r, "interjectQueue"); v && v->is_array()) {
    std::vector<InterjectEntrySnap> saved;
    for (const auto& item : *v) {
      if (!item.is_object()) continue;
      InterjectEntrySnap e;
      if (const auto* id = base::json::Field(item, "id"); id && id->is_string()) {
        e.id = id->get<std::string>();
      }
      if (const auto* t = base::json::Field(item, "text"); t && t->is_string()) {
        e.text = t->get<std::string>();
      }
      if (const auto* b = base::json::Field(item, "blocks"); b && !b->is_null()) {
        auto text = base::json::Write(*b);
        // Skips the whole entry, not just its blocks, so an interjection is not restored with part
        // of its content missing.
        if (!text) continue;
        e.blocks_json = std::move(*text);
      }
      saved.push_back(std::move(e));
    }
    interject_->Restore(saved);
  }
  {
    AsyncInputQueue::Saved saved;
    auto read_list = [](const base::json::Json& list, std::vector<AsyncEnvelope>& out) {
      if (!list.is_array()) return;
      for (const auto& item : list) {
        if (auto e = AsyncEnvelopeFromJSON(item)) out.push_back(std::move(*e));
      }
    };
    if (const auto* v = base::json::Field(r, "asyncQueue"); v != nullptr) {
      read_list(*v, saved.pending);
    }
    if (const auto* v = base::json::Field(r, "asyncLeased"); v && v->is_object()) {
      for (const auto& [id, list] : v->items()) read_list(list, saved.leased[id]);
    }
    // Both lists go back in one call, and only when the record held something, so an empty record
    // does not overwrite the live queue.
    if (!saved.pending.empty() || !saved.leased.empty()) async_input_->Restore(saved);
  }
  if (const auto* v = base::json::Field(r, "planState"); v != nullptr) {
    // Taken as it was, without an event; the permission engine follows a
    // change of the switch, so that the checks enforce what the state says.
    if (auto restored = PlanStateFromJSON(*v)) {
      std::lock_guard lock(plan_mu_);
      if (!plan_) plan_.emplace(PlanState{.plans_dir = plans_dir_});
      // Compared before active is overwritten below; afterwards the two would be equal and the
      // permission engine would not be told.
      if (perm_engine_ && plan_->active != restored->active) {
        if (restored->active) {
          perm_engine_->EnterPlanMode();
        } else {
          perm_engine_->ExitPlanMode();
        }
      }
      plan_->active = restored->active;
      plan_->last_plan_file = std::move(restored->last_plan_file);
      plan_->pending_enter_reminder = restored->pending_enter_reminder;
      plan_->pending_exit_reminder = restored->pending_exit_reminder;
      plan_->tool_result_count = restored->tool_result_count;
      // A directory the agent already has wins over the saved one.
      if (plan_->plans_dir.empty()) plan_->plans_dir = std::move(restored->plans_dir);
    }
  }
  if (const auto* v = base::json::Field(r, "memoryExtractor");
      v && v->is_object() && memory_extractor_) {
    ExtractorSnapshot s;
    int64_t idx = 0, count = 0;
    bool extracted = false;
    auto st = base::json::RecordReader(*v)
                  .Int("lastMsgIndex", idx)
                  .Int("callCount", count)
                  .Bool("extracted", extracted)
                  .Done();
    // The fields are read into locals first, so a record that does not parse leaves the
    // extractor's cursor alone.
    if (st) {
      s.last_msg_index = idx;
      s.call_count = count;
      s.extracted = extracted;
      memory_extractor_->RestoreFromSnapshot(s);
    }
  }
}

// BeginRun writes one record with "started" and one with the final outcome, tied together by
// run_id. It ignores the status, so a failed write does not stop a run.
base::Status Agent::RecordLifecycle(const base::Context& ctx, std::string_view run_id,
                                    std::string_view outcome, std::string_view error_class) {
  if (!RunRecordsOn()) return base::Ok();
  base::json::Writer w;
  w.BeginObject();
  WriteHeader(w, "run-lifecycle", agent_ctx_.session_id, owner_id_);
  w.Key("runId").String(run_id);
  w.Key("outcome").String(outcome);
  w.StringIfNotEmpty("errorClass", error_class);
  w.Key("ts").Int(UnixMillis(*clock_));
  w.EndObject();
  auto text = std::move(w).Finish();
  if (!text) return base::Fail(text.error());
  return session_store_->AppendRaw(ctx, agent_ctx_.session_id, *text);
}

namespace {

// The lease of one run and the thread that renews it. The time since the
// last renewal is read from the agent's clock.
class LeaseRun {
 public:
  LeaseRun(std::shared_ptr<env::RunCoordinator> coordinator, env::RunLease lease,
           std::chrono::nanoseconds ttl, const base::Clock* clock, std::function<void()> on_lost)
      : coordinator_(std::move(coordinator)), lease_(std::move(lease)), ttl_(ttl), clock_(clock) {
    // Started in the constructor's body, when the members RenewLoop reads are already set.
    renewer_ = std::jthread(
        [this, on_lost = std::move(on_lost)](std::stop_token stop) { RenewLoop(stop, on_lost); });
  }
  ~LeaseRun() { Shutdown(); }

  // May be called more than once: the function from BeginRun calls it, and so does the destructor.
  // After the first call the thread is no longer joinable and the token is empty, so nothing is
  // released twice.
  void Shutdown() {
    if (renewer_.joinable()) {
      renewer_.request_stop();
      // The join comes before Release, so no renewal can follow it.
      renewer_.join();
    }
    if (!lease_.token.empty()) {
      // A context of its own, since the run's may already be cancelled; the time limit keeps an
      // unreachable coordinator from holding up the end of the run.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      (void)coordinator_->Release(ctx, lease_);
      cancel();
      lease_.token.clear();
    }
  }

 private:
  // Renews until a stop is requested or the lease is lost. on_lost is called on this thread, so it
  // must not call Shutdown, which would join the thread from within itself.
  void RenewLoop(std::stop_token stop, const std::function<void()>& on_lost) {
    using namespace std::chrono;
    const auto interval = RenewInterval(ttl_);
    auto last_ok = clock_->SteadyNow();
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lock(mu);
        // The predicate is always false, so only the interval's end or a stop request ends the
        // wait; Shutdown therefore does not have to sit out the interval.
        cv.wait_for(lock, stop, interval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      auto [ctx, cancel] =
          base::WithTimeout(base::Context::Background(), std::min<nanoseconds>(ttl_, seconds(5)));
      base::Status st = coordinator_->Renew(ctx, lease_, ttl_);
      cancel();
      if (st) {
        last_ok = clock_->SteadyNow();
        continue;
      }
      // A lease reported lost ends the run at once; other failures are tolerated until a full ttl
      // has passed since the last success. With a ttl of 30 seconds and quick failures, the tries
      // at 10 and 20 seconds are forgiven and the one at about 30 gives up.
      if (base::Is(st.error(), env::kErrRunLeaseLost) || clock_->SteadyNow() - last_ok >= ttl_) {
        on_lost();
        return;
      }
    }
  }

  std::shared_ptr<env::RunCoordinator> coordinator_;
  env::RunLease lease_;
  std::chrono::nanoseconds ttl_;
  const base::Clock* clock_;
  std::jthread renewer_;  // last: stopped and joined before the rest goes
};

}  // namespace

// A third of the ttl leaves room for failed tries before the lease expires: 30 seconds gives 10.
// The floor keeps a tiny ttl from causing a busy loop: 150 milliseconds gives 100, not 50.
std::chrono::nanoseconds RenewInterval(std::chrono::nanoseconds ttl) {
  return std::max<std::chrono::nanoseconds>(ttl / 3, std::chrono::milliseconds(100));
}

// Claims the session, writes the "started" record, and returns the function that must be called
// with the run's final status. That function shares ownership of the lease, so if it is dropped
// without a call, LeaseRun's destructor still releases it.
base::Result<std::function<void(const base::Status&)>> Agent::BeginRun(const base::Context&) {
  // Cleared before the renewing thread exists, so a mark left by an earlier run cannot be taken
  // for this one's.
  preempted_.store(false);
  std::shared_ptr<LeaseRun> lease;
  if (run_coordinator_) {
    auto ttl =
        run_lease_ttl_ > std::chrono::nanoseconds(0) ? run_lease_ttl_ : std::chrono::seconds(30);
    auto granted = run_coordinator_->Acquire(base::Context::Background(), agent_ctx_.session_id,
                                             owner_id_, ttl);
    if (!granted) {
      // The coordinator's error is translated into the agent's own; other failures pass through
      // unchanged.
      if (base::Is(granted.error(), env::kErrSessionOwnedByAnotherRunner)) {
        return base::Fail(kErrSessionOwned);
      }
      return base::Fail(granted.error());
    }
    lease = std::make_shared<LeaseRun>(run_coordinator_, std::move(*granted), ttl, clock_,
                                       [this] { CancelDueToPreempt(); });
  }
  std::string run_id = base::NewUUID();
  (void)RecordLifecycle(base::Context::Background(), run_id, "started", "");
  return std::function<void(const base::Status&)>([this, run_id,
                                                   lease](const base::Status& result) {
    auto [outcome, error_class] = ClassifyExitError(result);
    // The exchange stands first so that the mark is cleared whatever the outcome. Only a cancelled
    // run becomes "preempted"; one that completed although its lease was lost keeps its outcome.
    if (preempted_.exchange(false) && outcome == "cancelled") {
      outcome = error_class = "preempted";
    }
    // The run's own context may be cancelled by now, so the closing records get a fresh one; the 5
    // seconds cover both writes together.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    (void)RecordLifecycle(ctx, run_id, outcome, error_class);
    (void)DumpRuntimeState(ctx);
    cancel();
    // Released last, so the state is written while the session is still held. Released earlier,
    // another runner could start and restore an older record.
    if (lease) lease->Shutdown();
  });
}

}  // namespace zedod::agent
