// Run leases as advisory file locks: the lease on a session is an exclusive
// lock on <dir>/<session id>.lock, held through an open descriptor of this
// process, so two runs (in any processes) never write one session log at
// once.
//
// The kernel drops the lock when its holder ends, however it ends, so a
// lease never outlives its process and needs no renewal: time-to-live
// arguments are accepted and not used, and Renew only says whether the
// lease is still held here. The lock file records the holder's process id
// and owner id for the message a refused runner shows; it is removed on
// release (a later taker checks it locked the file that is still at the
// path). The descriptor is closed on exec, so no command a run starts can
// keep the lease after the run.
//
// Used by the headless run around everything it reads from and writes to
// its session. THREAD-SAFETY: any thread; mu_ guards held_.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "env/env.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::localenv {

class FileRunCoordinator final : public env::RunCoordinator {
 public:
  // `dir`: the folder of the session logs; created (0700) on first use.
  explicit FileRunCoordinator(std::string dir) : dir_(std::move(dir)) {}
  // Releases every lease still held.
  ~FileRunCoordinator() override;
  FileRunCoordinator(const FileRunCoordinator&) = delete;
  FileRunCoordinator& operator=(const FileRunCoordinator&) = delete;

  // Takes the session's lock without waiting. When another holder has it the
  // error matches env::kErrSessionOwnedByAnotherRunner and reads "session
  // <id> is in use by another zedod run (pid <n>)".
  base::Result<env::RunLease> Acquire(const base::Context& ctx, std::string_view session_id,
                                      std::string_view owner_id,
                                      std::chrono::nanoseconds ttl) override;
  // Removes the lock file and drops the lock; an unknown lease is no error.
  base::Status Release(const base::Context& ctx, const env::RunLease& lease) override;
  // Ok while this coordinator holds the lease; else env::kErrRunLeaseLost.
  base::Status Renew(const base::Context& ctx, const env::RunLease& lease,
                     std::chrono::nanoseconds ttl) override;

  std::string LockPath(std::string_view session_id) const;

  // The process id a lock file names; nullopt when it names none.
  static std::optional<pid_t> HolderPID(std::string_view lock_file_text);

 private:
  struct Held {
    platform::os::UniqueFd fd;
    std::string path;
  };
  static void Drop(Held& held);

  std::string dir_;
  std::mutex mu_;                     // guards held_
  std::map<std::string, Held> held_;  // by lease token
};

}  // namespace zedod::cli::localenv
