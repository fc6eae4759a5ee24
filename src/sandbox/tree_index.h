// The entries below the working folder (and the writable roots) that the
// sandbox's glob rules match, `.env` files above all, kept between commands.
//
// The first Refresh lists every folder; later ones only look at each known
// folder's identity and change stamps (device, inode, ctime, mtime) and list
// again the folders that changed, the new ones and those that changed too
// recently for their stamps to prove a later change (timestamps are coarse).
// ctime is part of the stamp because no process can set it back.
//
// Each folder is also watched (inotify) from just before it is looked at,
// so that a folder with no event since is known unchanged without a look:
// a refresh looks again only at the folders with events (and the roots, by
// name), and when there is none at all, with the roots still the same
// folders, returns the last answer. A change of the mount table (which no
// watch reports), a lost event or a watch that cannot be made (the system's
// limit) falls back to looking at every folder's stamps.
//
// Every folder is opened by its whole path where that is short enough, else a
// part at a time, each part relative to the folder the one before opened: no
// length or depth of a path leaves a folder unlisted, and the walk keeps its
// own stack instead of recursing. A folder that cannot be listed (no right to
// read or enter it, a failing file system) is a match as a whole, to be
// hidden with all it holds: nothing below it is known, so nothing below it
// may show. So is a mount in the tree that shows a folder above it again (a
// bind of the root or of the project into the project), which is not
// entered: its content is the tree's own, or beyond it.
//
// A refresh is repeated until a whole pass finds nothing relevant changed, so
// that a folder moved from a part not yet looked at into one already looked
// at cannot slip through; a tree that keeps changing, or that holds more
// entries than the limit, is an error instead of a partial answer: no limit
// leaves a match out silently.
//
// Owned by the sandbox manager; used by the Linux launcher for each command.
// THREAD-SAFETY: Refresh may be called from any thread; calls are serialised.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace zedod::sandbox {

// Entries (files and folders) a refresh accepts at most under all roots.
inline constexpr size_t kTreeIndexEntryLimit = 2'000'000;

// One matching entry and the identity of the folder it was found in, which
// the exec helper checks again after the mounts are made.
struct IndexedMatch {
  std::string path;
  uint64_t parent_dev = 0;
  uint64_t parent_ino = 0;
  // The entry itself as its folder was listed (not following a link).
  uint64_t entry_dev = 0;
  uint64_t entry_ino = 0;
  mode_t type = 0;  // S_IFMT bits; 0 when it could not be looked at
  // A folder to hide as a whole, whatever the rules say: it could not be
  // listed, or it is a mount showing a folder above it.
  bool whole = false;
  friend bool operator==(const IndexedMatch&, const IndexedMatch&) = default;
};

class TreeIndex {
 public:
  explicit TreeIndex(size_t entry_limit = kTreeIndexEntryLimit) : entry_limit_(entry_limit) {}
  ~TreeIndex();
  TreeIndex(const TreeIndex&) = delete;
  TreeIndex& operator=(const TreeIndex&) = delete;

  // Every entry below `roots` (the roots themselves excluded) that `matches`
  // accepts, given the full path. `rules` names the matcher: another value
  // (or other roots) starts the index afresh. Folders named ".git/objects"
  // are not entered. A folder that cannot be listed, and a mount showing a
  // folder above it, is in the answer itself (`whole`), with nothing below.
  // A folder that can be neither listed nor looked at is an error naming it.
  base::Result<std::vector<IndexedMatch>> Refresh(
      const std::vector<std::string>& roots, const std::string& rules,
      const std::function<bool(const std::string&)>& matches);

  // Folders listed by the last refresh (for tests and the benchmark).
  size_t LastListed() const;
  // Whether the last refresh answered from its watches alone, looking at no
  // folder (for tests).
  bool LastUnchanged() const;

 private:
  struct Stamp {
    uint64_t dev = 0, ino = 0;
    uint64_t mnt = 0;  // the mount it was seen through; 0 where the system does not say
    timespec ctime{}, mtime{};
    bool operator==(const Stamp& o) const;
  };
  struct Entry {
    std::string name;
    uint64_t dev = 0, ino = 0;
    mode_t type = 0;
    bool operator==(const Entry&) const = default;
    bool operator<(const Entry& o) const { return name < o.name; }
  };
  struct Folder {
    Stamp stamp;
    bool racy = false;                  // listed too soon after a change to trust the stamp
    bool watched = false;               // an inotify watch was made before it was last looked at
    int wd = -1;                        // that watch
    std::vector<std::string> subdirs;   // names
    std::vector<Entry> matched;         // matching entries
    size_t entries = 0;
    uint64_t seen = 0;                  // the pass that last reached it
    bool whole = false;                 // not listed: hidden as a whole (see IndexedMatch)
  };
  static Stamp StampOf(const struct statx& st);
  base::Error TooLarge() const;
  // One pass over the tree; whether any folder's relevant content changed.
  // Fails on a folder that can be neither listed nor looked at.
  base::Result<bool> Pass(const std::function<bool(const std::string&)>& matches);
  // Lists the open folder `fd` (taking it; -1 when it could not be opened)
  // found at `path`; whether its relevant content differs from what `f`
  // held. A folder that cannot be listed whole is kept as `whole`.
  bool List(int fd, const std::string& path, Folder& f,
            const std::function<bool(const std::string&)>& matches);
  // The answer's entry for the folder `f` at `path`, hidden whole.
  IndexedMatch Whole(const std::string& path, const Folder& f) const;
  // Whether the mount root `path` of identity `dev`/`ino` shows again a
  // folder on its own path (one above it, the roots' own included).
  bool ShowsFolderAbove(const std::string& path, uint64_t dev, uint64_t ino) const;
  // Watches the open folder `fd`; -1 when no watch could be made.
  int Watch(int fd);
  // Reads every queued event into the folders to look at again.
  void Drain();
  // Whether each root is still the folder the last pass found.
  bool RootsUnmoved() const;
  // Looks again at each folder with events since the last settled refresh;
  // when each is still the folder its name meant, with the same subfolder
  // names, matches and number of entries, answers true: nothing below the
  // roots changed that the last answer depends on. Either way it keeps what
  // it saw of each folder it listed (watched since before), so that the
  // pass that follows a change need not list it again.
  bool DirtyFoldersUnchanged(const std::function<bool(const std::string&)>& matches);
  void ForgetWatches();

  const size_t entry_limit_;
  mutable std::mutex mu_;  // guards every field below
  std::vector<std::string> roots_;
  std::string rules_;
  std::unordered_map<std::string, Folder> folders_;
  uint64_t pass_ = 0;
  size_t listed_ = 0;
  int inotify_ = -1;               // -1: none (yet, or the system has none)
  int mounts_ = -1;                // /proc/self/mountinfo, polled for mount changes
  bool all_watched_ = false;       // every folder of the last pass had its watch
  std::unordered_set<int> dirty_;  // watches with events not yet looked at
  bool all_dirty_ = true;          // look at every folder (no watches, or events lost)
  bool settled_ = false;           // the last refresh answered
  bool last_unchanged_ = false;
  std::vector<IndexedMatch> answer_;  // the last settled answer
};

}  // namespace zedod::sandbox
