/*
 * Provides a plain environment that bundles a file system with a shell, two shared error values
 * about session ownership, and a session store that keeps nothing. Code that needs a store can run
 * against NopSessionStore without persistence: its writes succeed at once and its reads come back
 * empty.
 */
#include "env/env.h"

#include <utility>

namespace zedod::env {
namespace {

// Shares ownership of both parts and hands out the same two objects on each call. Nothing checks
// the pointers, so a null passed to NewEnvironment comes back as null from the getter.
class SimpleEnvironment final : public Environment {
 public:
  SimpleEnvironment(std::shared_ptr<env::FileSystem> file_system, std::shared_ptr<env::Shell> shell)
      : file_system_(std::move(file_system)), shell_(std::move(shell)) {}
  std::shared_ptr<env::FileSystem> FileSystem() const override { return file_system_; }
  std::shared_ptr<env::Shell> Shell() const override { return shell_; }

 private:
  // The env:: prefix is needed because inside the class the plain names FileSystem and Shell mean
  // the methods.
  std::shared_ptr<env::FileSystem> file_system_;
  std::shared_ptr<env::Shell> shell_;
};

}  // namespace

const base::Error kErrSessionOwnedByAnotherRunner =
    base::Error::Sentinel("aio: session is owned by another runner");
const base::Error kErrRunLeaseLost = base::Error::Sentinel("aio: run lease lost");

std::shared_ptr<Environment> NewEnvironment(std::shared_ptr<env::FileSystem> file_system,
                                            std::shared_ptr<env::Shell> shell) {
  return std::make_shared<SimpleEnvironment>(std::move(file_system), std::move(shell));
}

// Success here does not mean that the message was stored; a later Load will not return it.
base::Status NopSessionStore::Append(const base::Context&, std::string_view,
                                     const message::Message&) {
  return base::Ok();
}

base::Status NopSessionStore::AppendRaw(const base::Context&, std::string_view, std::string_view) {
  return base::Ok();
}

base::Status NopSessionStore::Checkpoint(const base::Context&, std::string_view,
                                         const std::vector<message::Message>&, std::string_view,
                                         std::string_view, std::string_view) {
  return base::Ok();
}

base::Result<std::vector<message::Message>> NopSessionStore::Load(const base::Context&,
                                                                  std::string_view) {
  // An empty history is a success, so a caller cannot tell an unknown session from one whose
  // messages were dropped.
  return std::vector<message::Message>{};
}

base::Result<std::vector<HistoryNode>> NopSessionStore::LoadFull(const base::Context&,
                                                                 std::string_view) {
  return std::vector<HistoryNode>{};
}

base::Result<std::vector<base::json::RawJson>> NopSessionStore::LoadRaw(const base::Context&,
                                                                        std::string_view,
                                                                        std::string_view) {
  // Empty for whatever arguments are given, in line with AppendRaw, which discards its input.
  return std::vector<base::json::RawJson>{};
}

}  // namespace zedod::env
