/*
 * Builds errors whose text and OsError payload come from the same code; Errno reads the number
 * back, so IsNotExist and IsExist never depend on the wording.
 */
#include "platform/os/os_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace zedod::platform::os {

std::string ErrnoText(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  std::string text = strerror_r(code, buf, sizeof buf);
  // Adding 32 lowers an ASCII capital: 'N' (78) becomes 'n' (110).
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

base::Error PathError(std::string_view op, std::string_view path, int code) {
  return base::Error(fmt::format("{} {}: {}", op, path, ErrnoText(code)))
      .WithPayload(OsError{std::string(op), std::string(path), code});
}

base::Error SyscallError(std::string_view op, int code) {
  return base::Error(fmt::format("{}: {}", op, ErrnoText(code)))
      .WithPayload(OsError{std::string(op), "", code});
}

int Errno(const base::Error& err) {
  const OsError* os = base::As<OsError>(err);
  return os == nullptr ? 0 : os->code;
}

bool IsNotExist(const base::Error& err) { return Errno(err) == ENOENT; }

bool IsExist(const base::Error& err) {
  const int code = Errno(err);
  // POSIX lets rename onto a folder with entries fail with either code.
  return code == EEXIST || code == ENOTEMPTY;
}

}  // namespace zedod::platform::os
