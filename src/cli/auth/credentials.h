// The credentials file ~/.zedod/credentials.json: the user's answers about API
// keys found in the environment (stored as key suffixes, never whole keys),
// the key-helper command and the managed key saved by `--login --api-key`.
//
// Read by the key chain at every start; changed by the approval prompt and by
// `--login --api-key` / `--logout`. Stateless; any thread. Between processes
// the last save wins: each save replaces the file whole through a uniquely
// named temporary file and a rename, so the file always parses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zedod::cli::auth {

struct CustomAPIKeyResponses {
  std::vector<std::string> approved;  // suffixes of accepted keys
  std::vector<std::string> rejected;  // suffixes of declined keys
  friend bool operator==(const CustomAPIKeyResponses&, const CustomAPIKeyResponses&) = default;
};

struct Credentials {
  CustomAPIKeyResponses custom_api_key_responses;
  std::string api_key_helper;   // a shell command printing a key
  std::string managed_api_key;  // saved by `--login --api-key`
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// The last 8 bytes of the key (the whole key when shorter): the form answers
// are stored and matched in.
std::string NormalizeAPIKeyForConfig(std::string_view key);

// What may be shown of a key after "=": "..." followed by its last 8 bytes
// when they are at most a quarter of the key, else "..." alone.
std::string MaskAPIKey(std::string_view key);

// "approved", "rejected" or "new" for the key's suffix; approved wins.
std::string GetCustomAPIKeyStatus(const Credentials* credentials, std::string_view key);

// The file's JSON form: indented by two spaces, with a final line feed.
base::Result<std::string> EncodeCredentials(const Credentials& credentials);
base::Result<Credentials> DecodeCredentials(std::string_view text);

// The credentials file of one home folder.
class CredentialsFile {
 public:
  // `home`: the user's home folder; empty when it is unknown.
  explicit CredentialsFile(std::string home) : home_(std::move(home)) {}

  // "<home>/.zedod/credentials.json", or "$HOME is not defined".
  base::Result<std::string> Path() const;

  // A missing file is an empty record; read and JSON errors are returned.
  base::Result<Credentials> Load() const;
  // Makes the folder (0700) and replaces the file (0600).
  base::Status Save(const Credentials& credentials) const;

  // Load, change, save; a load error is returned and nothing is written.
  base::Status ApproveAPIKey(std::string_view suffix) const;
  base::Status RejectAPIKey(std::string_view suffix) const;
  base::Status SaveManagedAPIKey(std::string_view key) const;
  base::Status ClearManagedAPIKey() const;

 private:
  std::string home_;
};

}  // namespace zedod::cli::auth
