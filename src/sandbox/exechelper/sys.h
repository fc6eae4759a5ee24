// The exec helper's ground: system calls made directly, the few routines of
// the C library it needs, and its messages. Included by main.cpp only (the
// helper is one translation unit, built without the C library).
#pragma once

#include <asm/stat.h>
#include <asm/statfs.h>
#include <asm/unistd.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/filter.h>
#include <linux/in.h>
#include <linux/magic.h>
#include <linux/mount.h>
#include <linux/poll.h>
#include <linux/prctl.h>
#include <linux/seccomp.h>
#include <linux/signal.h>
#include <linux/un.h>
#include <linux/wait.h>

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "zedod-sandbox-exec knows the system calls of x86-64 and AArch64 only"
#endif

using size_t = __SIZE_TYPE__;
using u64 = unsigned long long;

// The compiler may call these for copies and zeroing of its own.
extern "C" {
void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}
void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  // The regions may overlap, so the copy direction matters. With dst below src, going forward
  // reads each byte before it is overwritten. Otherwise the copy runs from the end: moving 3 bytes
  // from offset 0 to offset 1 writes offsets 3, 2, 1, whereas going forward would repeat the first
  // byte.
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    // The index is unsigned and cannot drop below zero, so i runs from n down to 1 and the body
    // uses i - 1. With n of 0 nothing is copied.
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return dst;
}
void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(c);
  return dst;
}
int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i < n; ++i) {
    // Bytes compare as unsigned, so 0x80 sorts above 0x7f. The first difference decides the sign.
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}
}

namespace zedod::sandbox::exechelper {

// ---- System calls: the result, or -errno. ----

#if defined(__x86_64__)
long Sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  long ret;
  // The kernel takes the fourth argument in r10 because the syscall instruction overwrites rcx
  // with the return address (and r11 with the flags). r10, r8 and r9 have no constraint letters of
  // their own, so register variables pin them.
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  // Buffers reach the kernel as plain longs, which the compiler cannot see through. The "memory"
  // clobber makes it store pending writes before the call and reload afterwards; without it a read
  // could appear to leave its buffer unchanged.
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
}
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#else
long Sys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) {
  // On AArch64 the call number goes in x8 and the arguments in x0 to x5. x0 also brings back the
  // result, hence its "+r" constraint.
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
}
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Turns a pointer into the long that Sys takes. The C-style cast also accepts integers, and long
// is as wide as a pointer on both supported targets.
template <typename P>
long L(P p) {
  return (long)(p);
}

// Constants the kernel's headers keep to the C library's.
constexpr int kAfUnix = 1, kAfInet = 2, kSockStream = 1, kSolSocket = 1, kSoReuseAddr = 2,
              kShutWr = 1;
// The file type is a value under a mask, not a set of independent flags: 0120000 (link) contains
// the bits of both 0100000 (regular) and 0020000 (character device). The tests below therefore
// mask first and compare the whole field.
constexpr unsigned kIfMt = 0170000, kIfDir = 0040000, kIfChr = 0020000, kIfReg = 0100000,
                   kIfLnk = 0120000;
bool IsDir(unsigned mode) { return (mode & kIfMt) == kIfDir; }
bool IsChr(unsigned mode) { return (mode & kIfMt) == kIfChr; }
bool IsReg(unsigned mode) { return (mode & kIfMt) == kIfReg; }
bool IsLnk(unsigned mode) { return (mode & kIfMt) == kIfLnk; }

int Close(int fd) { return static_cast<int>(Sys(__NR_close, fd)); }
// The kernel looks at mode only when the flags can create a file, so plain opens may leave it at
// 0.
int OpenAt(int dir, const char* path, int flags, int mode = 0) {
  return static_cast<int>(Sys(__NR_openat, dir, L(path), flags, mode));
}
int StatAt(int dir, const char* path, struct stat* st, int flags) {
  return static_cast<int>(Sys(__NR_newfstatat, dir, L(path), L(st), flags));
}
int Fstat(int fd, struct stat* st) { return StatAt(fd, "", st, AT_EMPTY_PATH); }
int OpenTree(int dir, const char* path, unsigned flags) {
  return static_cast<int>(Sys(__NR_open_tree, dir, L(path), flags));
}
int MoveMount(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return static_cast<int>(Sys(__NR_move_mount, from_dir, L(from), to_dir, L(to), flags));
}
int SetAttr(int dir, const char* path, unsigned flags, mount_attr* attr) {
  // The size tells the kernel which revision of the structure the caller was built with.
  return static_cast<int>(Sys(__NR_mount_setattr, dir, L(path), flags, L(attr), sizeof *attr));
}
int Prctl(int option, long a = 0, long b = 0, long c = 0, long d = 0) {
  return static_cast<int>(Sys(__NR_prctl, option, a, b, c, d));
}

// ---- Text. ----

size_t Len(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}
bool Eq(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  // The loop stops at the first difference or at the end of a, so the strings are equal only if
  // both stand on their terminator. "ab" against "abc" stops at '\0' and 'c' and gives false.
  return *a == *b;
}

// Writes to stderr what fits of the pieces, then a newline.
void Say(const char* const* pieces, int count) {
  char line[4096];
  size_t n = 0;
  for (int i = 0; i < count; ++i) {
    // The bound keeps one byte free for the newline, so at most 4095 bytes of text are kept and
    // the rest is dropped.
    for (const char* p = pieces[i]; *p != '\0' && n + 1 < sizeof line; ++p) line[n++] = *p;
  }
  line[n++] = '\n';
  // A write may take only part of the line, so off advances by what was accepted. An interrupted
  // write is retried; any other failure ends the attempt, since stderr is itself the place for
  // reports.
  for (size_t off = 0; off < n;) {
    const long w = Sys(__NR_write, 2, L(line + off), static_cast<long>(n - off));
    if (w == -EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// The C library's words for the errors these calls can meet.
const char* ErrorText(int err, char (&buf)[24]) {
  switch (err) {
    case EPERM:
      return "Operation not permitted";
    case ENOENT:
      return "No such file or directory";
    case EINTR:
      return "Interrupted system call";
    case EIO:
      return "Input/output error";
    case EBADF:
      return "Bad file descriptor";
    case ENOMEM:
      return "Cannot allocate memory";
    case EACCES:
      return "Permission denied";
    case EFAULT:
      return "Bad address";
    case EBUSY:
      return "Device or resource busy";
    case EEXIST:
      return "File exists";
    case EXDEV:
      return "Invalid cross-device link";
    case ENOTDIR:
      return "Not a directory";
    case EISDIR:
      return "Is a directory";
    case EINVAL:
      return "Invalid argument";
    case EMFILE:
      return "Too many open files";
    case ENOSPC:
      return "No space left on device";
    case EROFS:
      return "Read-only file system";
    case ENAMETOOLONG:
      return "File name too long";
    case ENOSYS:
      return "Function not implemented";
    case ELOOP:
      return "Too many levels of symbolic links";
    case ENOEXEC:
      return "Exec format error";
    case E2BIG:
      return "Argument list too long";
    case EADDRINUSE:
      return "Address already in use";
    case EADDRNOTAVAIL:
      return "Cannot assign requested address";
    case EAGAIN:
      return "Resource temporarily unavailable";
    case EOPNOTSUPP:
      return "Operation not supported";
    default:
      break;
  }
  char digits[16];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse: 110 is stored as "011" and read
  // as "Unknown error 110". The n == 0 test makes zero yield one digit.
  for (unsigned v = static_cast<unsigned>(err); n == 0 || v > 0; v /= 10)
    digits[n++] = '0' + v % 10;
  const char prefix[] = "Unknown error ";
  size_t at = 0;
  for (; prefix[at] != '\0'; ++at) buf[at] = prefix[at];
  while (n > 0) buf[at++] = digits[--n];
  buf[at] = '\0';
  return buf;
}

// Takes a positive errno, so a result from Sys must be negated first. what and detail are joined
// with nothing between them, so what has to end in its own space if one is wanted. buf must live
// here until Say is done, as ErrorText may return a pointer into it. 126 is the shell's status for
// a command that could not be run.
int HelperFail(const char* what, const char* detail, int err) {
  char buf[24];
  const char* pieces[] = {"zedod sandbox: ", what, detail, ": ", ErrorText(err, buf)};
  Say(pieces, 5);
  return 126;
}
int HelperFail(const char* what, int err) { return HelperFail(what, "", err); }

int Moved(const char* path) {
  const char* pieces[] = {"zedod sandbox: ", path,
                          " moved while the command was being set up; run the command again"};
  Say(pieces, 3);
  return 126;
}

// An unsigned decimal that fills `text` and fits in `out`.
template <typename T>
bool ParseNumber(const char* text, size_t len, T max, T& out) {
  if (len == 0) return false;
  u64 v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    const unsigned d = static_cast<unsigned>(text[i] - '0');
    // Tests before multiplying, so v never passes max. With max 65535 and v 6553, digit 5 gives a
    // limit of 6553 and passes, while digit 6 gives 6552 and is refused. max must be at least 9
    // for the subtraction to hold.
    if (v > (static_cast<u64>(max) - d) / 10) return false;
    v = v * 10 + d;
  }
  // out is written only on success; a failed parse leaves it as it was.
  out = static_cast<T>(v);
  return true;
}

// A path's folder (copied into `dir`, "/" for the root's entries) and its
// last name (inside `path`). False when the folder does not fit.
bool SplitPath(const char* path, char (&dir)[4096], const char*& name) {
  const size_t len = Len(path);
  // Walks back to just after the last '/'. For "/a/b" slash ends at 3, giving folder "/a" and name
  // "b"; for "/a" it ends at 1, and the folder keeps its single "/".
  size_t slash = len;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  // `slash` is one past the last '/'; paths here are absolute.
  const size_t dir_len = slash <= 1 ? 1 : slash - 1;
  // Equality is refused too, because the terminator needs a byte. On failure neither dir nor name
  // is set.
  if (dir_len >= sizeof dir) return false;
  for (size_t i = 0; i < dir_len; ++i) dir[i] = path[i];
  dir[dir_len] = '\0';
  // Points into path, so it is valid only as long as path is. A trailing slash would leave it
  // empty, a form GoodPath rejects.
  name = path + slash;
  return true;
}

// An absolute path that names an entry below the root ("/x", not "/" or "x/").
bool GoodPath(const char* path) {
  const size_t len = Len(path);
  // The length test comes first so that path[len - 1] is never read for an empty string.
  return len > 1 && path[0] == '/' && path[len - 1] != '/';
}

// exit_group ends every thread at once, with no destructors run. The loop keeps the noreturn
// promise, since the compiler cannot know that this Sys call does not come back.
[[noreturn]] void Exit(int status) {
  for (;;) Sys(__NR_exit_group, status);
}

}  // namespace zedod::sandbox::exechelper
