// Operating-system failures as error values, in the form the rest of the
// system prints them: "open /a/b: no such file or directory". Every package
// function here that touches the host returns these unchanged, so callers can
// ask for the system error number with Errno() or IsNotExist().
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::platform::os {

// The payload of an operating-system error: the failing operation, the path
// it worked on (may be empty) and the system error number.
struct OsError {
  std::string op;
  std::string path;
  int code = 0;
};

// The lower-case text of a system error number ("no such file or directory").
std::string ErrnoText(int code);

// "<op> <path>: <errno text>".
base::Error PathError(std::string_view op, std::string_view path, int code);
// "<op>: <errno text>".
base::Error SyscallError(std::string_view op, int code);

// The system error number carried anywhere in the chain of `err`; 0 if none.
int Errno(const base::Error& err);
// Whether `err` says that a file or folder does not exist.
bool IsNotExist(const base::Error& err);
bool IsExist(const base::Error& err);

}  // namespace zedod::platform::os
