// FileTimeTracker: the stale-write guard of the file tools.
//
// It remembers, per path string, when the agent last saw a file's content,
// that content's digest (ContentHash) and the file's size and modification time at that
// moment, and refuses a write of a file that has changed on disk since. It
// also serialises the guarded writes one agent makes to one path.
//
// Each agent owns one tracker and hands it to its Read, Write and Edit tools;
// Read records what it shows, Write and Edit check before they write and
// record what they wrote, and rewind re-records or forgets restored files.
// Paths are keys exactly as the tools received them: not cleaned, resolved or
// case-folded.
//
// THREAD-SAFETY: every operation may be called from any thread. `mu_` guards
// the map only; it is never held while the file system is consulted or while
// a caller's action runs. A path's own lock is held around a guarded write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "env/file_system.h"

namespace zedod::tool::coretool {

class FileTimeTracker {
 public:
  // `clock` gives the recording times; it must outlive the tracker.
  explicit FileTimeTracker(std::shared_ptr<env::FileSystem> fs,
                           const base::Clock& clock = base::SystemClock());

  // Records `content` as what the agent now knows of `path`: the time, its
  // hash, and the file's size and modification time as Stat reports them.
  void RecordReadContent(std::string_view path, std::string_view content);
  // RecordReadContent for a caller that has the content's ContentHash.
  void RecordReadHash(std::string_view path, std::string hash);

  // Drops what is known of `path`. Its write lock goes too, unless a guarded
  // write holds or awaits it, so two guarded writes of a path never overlap.
  void Forget(std::string_view path);

  // Fails with "file has been modified since last read: ..." when the file
  // changed on disk since it was recorded. An unknown path, or one that cannot
  // be stat'ed, passes. A file whose modification time lies past the recorded
  // time plus 50 ms, or whose size or modification time differs from those
  // recorded, is re-read and passes only when its content hash is unchanged.
  base::Status Assert(std::string_view path);
  // Assert that also returns the file's state it passed (nullopt for a path
  // it does not know or cannot stat): the base a checked write compares the
  // file against when it replaces it (checked_write.h).
  base::Result<std::optional<env::FileInfo>> AssertFresh(std::string_view path);

  // When the content of `path` was last recorded; nullopt when unknown.
  std::optional<std::chrono::system_clock::time_point> ReadTime(std::string_view path);

  // Runs `action` while holding the path's write lock.
  base::Status WithLock(std::string_view path, const std::function<base::Status()>& action);

  // Under the path's lock: Assert, then `write` (returning the bytes it
  // wrote), then RecordReadContent of those bytes. Errors pass unchanged.
  base::Status GuardedWrite(std::string_view path,
                            const std::function<base::Result<std::string>()>& write);
  // GuardedWrite whose `write` returns the ContentHash of the bytes it wrote
  // rather than the bytes, for a writer that digested them already.
  base::Status GuardedWriteHashed(std::string_view path,
                                  const std::function<base::Result<std::string>()>& write);

 private:
  struct PathLock {
    std::mutex mu;
    int users = 0;  // guarded writes holding or awaiting `mu`; guarded by tracker's mu_
  };
  struct Record {
    std::chrono::system_clock::time_point read_time;
    std::string hash;                   // ContentHash of the recorded content
    std::optional<env::FileInfo> stat;  // the file's state when recorded
  };

  std::shared_ptr<env::FileSystem> fs_;
  const base::Clock& clock_;
  std::mutex mu_;  // guards records_ and locks_ (and PathLock::users)
  std::map<std::string, Record, std::less<>> records_;
  std::map<std::string, std::shared_ptr<PathLock>, std::less<>> locks_;
};

// The digest the file tools compare contents by, within this process
// (base::ContentDigest); never stored.
std::string ContentHash(std::string_view content);

// "file has been modified since last read: <path> (read at <read_at>,
// modified at <modified_at>)", both times in RFC 3339 with nanoseconds in the
// local zone.
base::Error StaleFileError(std::string_view path, std::chrono::system_clock::time_point read_at,
                           std::chrono::system_clock::time_point modified_at);

}  // namespace zedod::tool::coretool
