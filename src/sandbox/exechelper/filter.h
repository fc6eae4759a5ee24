// The exec helper's system-call filters: the command's, and the one of the
// helper that stays in the sandbox as its first process. Included by
// main.cpp only.
#pragma once

#include "sandbox/exechelper/sys.h"

namespace zedod::sandbox::exechelper {

// fchmodat2 (Linux 6.6) has the same number everywhere; older headers lack it.
constexpr unsigned kNrFchmodat2 = 452;

// A filter program being written: each rule a block of its own that loads
// what it looks at, so that rules can follow each other in any order.
class FilterProgram {
 public:
  static constexpr unsigned kAllow = SECCOMP_RET_ALLOW, kDeny = SECCOMP_RET_ERRNO | EPERM,
                            kKill = SECCOMP_RET_KILL_PROCESS;

  // Any other architecture's calls (x32's included) end the process.
  FilterProgram() {
    Op(BPF_LD | BPF_W | BPF_ABS, kArch);
    Op(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0);
    Ret(kKill);
#if defined(__x86_64__)
    Op(BPF_LD | BPF_W | BPF_ABS, kNr);
    Op(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1);
    Ret(kKill);
#endif
  }

  // Call `nr` returns `action`.
  void Call(unsigned nr, unsigned action) {
    Op(BPF_LD | BPF_W | BPF_ABS, kNr);
    Op(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1);
    Ret(action);
  }

  // Call `nr` fails with EPERM when its argument `arg` has any of `bits`
  // (its low 32 bits: the flags and modes here are ints).
  void ArgHas(unsigned nr, unsigned arg, unsigned bits) { ArgTest(nr, arg, BPF_JSET, bits); }

  // Call `nr` fails with EPERM when the low 32 bits of its argument `arg`
  // are `value`.
  void ArgIs(unsigned nr, unsigned arg, unsigned value) { ArgTest(nr, arg, BPF_JEQ, value); }

  // Call `nr` fails with EPERM when its argument `first` has any of
  // `first_bits` and its argument `arg` any of `bits`.
  void ArgsHave(unsigned nr, unsigned first, unsigned first_bits, unsigned arg, unsigned bits) {
    Op(BPF_LD | BPF_W | BPF_ABS, kNr);
    Op(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 5);
    Op(BPF_LD | BPF_W | BPF_ABS, ArgLow(first));
    Op(BPF_JMP | BPF_JSET | BPF_K, first_bits, 0, 3);
    Op(BPF_LD | BPF_W | BPF_ABS, ArgLow(arg));
    Op(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1);
    Ret(kDeny);
  }

  // Ends the program with `action` for every call no rule decided, and
  // installs it on this process and everything it starts.
  int Install(unsigned action) {
    Ret(action);
    if (overflow_) return E2BIG;
    sock_fprog fprog{n_, prog_};
    if (const int rc = Prctl(PR_SET_NO_NEW_PRIVS, 1); rc != 0) return -rc;
    return static_cast<int>(-Sys(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, L(&fprog)));
  }

 private:
  static constexpr unsigned kNr = 0, kArch = 4;  // offsets in seccomp_data
  static constexpr unsigned ArgLow(unsigned arg) { return 16 + 8 * arg; }

  void Op(unsigned short code, unsigned k, unsigned char jt = 0, unsigned char jf = 0) {
    if (n_ == kMax) {
      overflow_ = true;
      return;
    }
    prog_[n_++] = {code, jt, jf, k};
  }
  void Ret(unsigned k) { Op(BPF_RET | BPF_K, k); }

  // Call `nr` fails with EPERM when the low 32 bits of its argument `arg`
  // pass the jump `test` (BPF_JEQ, BPF_JSET) against `k`.
  void ArgTest(unsigned nr, unsigned arg, unsigned short test, unsigned k) {
    Op(BPF_LD | BPF_W | BPF_ABS, kNr);
    Op(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 3);
    Op(BPF_LD | BPF_W | BPF_ABS, ArgLow(arg));
    Op(BPF_JMP | test | BPF_K, k, 0, 1);
    Ret(kDeny);
  }

  static constexpr unsigned short kMax = 128;
  sock_filter prog_[kMax];
  unsigned short n_ = 0;
  bool overflow_ = false;
};

// The command's filter, for this process and everything it starts.
//  - The kernel keyring calls fail with EPERM: the keyrings belong to the
//    user, not to the sandbox, so a command could otherwise read or change
//    what the user's other programs keep there (root's included).
//  - No set-user-id or set-group-id bit can be set on a file, so that no
//    program is left behind that runs with the command's user (root above
//    all) for whoever starts it later: changing a mode (chmod and its
//    kin) or creating a file (open with O_CREAT or O_TMPFILE, creat,
//    mknod) with either bit fails with EPERM. A folder's mode is made
//    without them whatever mkdir is given, so mkdir needs no rule; a folder
//    made in a set-group-id folder still takes the bit from it. File
//    capabilities need a capability the command does not have.
//  - openat2 takes its mode in a structure a filter cannot read: it fails
//    with ENOSYS, which its callers take for an older kernel and open the
//    file with openat. io_uring, which makes its calls without passing
//    here, fails with EPERM.
//  - With `deny_unix`, socket(AF_UNIX, …) fails with EPERM.
int InstallFilter(bool deny_unix) {
  constexpr unsigned kSetId = 06000, kCreates = O_CREAT | __O_TMPFILE;
  FilterProgram f;
  constexpr unsigned kRefused[] = {__NR_add_key, __NR_keyctl, __NR_request_key,
                                   __NR_io_uring_setup};
  for (unsigned nr : kRefused) f.Call(nr, FilterProgram::kDeny);
  f.Call(__NR_openat2, SECCOMP_RET_ERRNO | ENOSYS);
  f.ArgHas(__NR_fchmod, 1, kSetId);
  f.ArgHas(__NR_fchmodat, 2, kSetId);
  f.ArgHas(kNrFchmodat2, 2, kSetId);
  f.ArgHas(__NR_mknodat, 2, kSetId);
  f.ArgsHave(__NR_openat, 2, kCreates, 3, kSetId);
#if defined(__x86_64__)
  f.ArgHas(__NR_chmod, 1, kSetId);
  f.ArgHas(__NR_creat, 1, kSetId);
  f.ArgHas(__NR_mknod, 1, kSetId);
  f.ArgsHave(__NR_open, 1, kCreates, 2, kSetId);
#endif
  // The family is an int: only its low 32 bits count, whatever the upper
  // ones hold.
  if (deny_unix) f.ArgIs(__NR_socket, 0, kAfUnix);
  return f.Install(FilterProgram::kAllow);
}

// The filter of the helper's first process once the command is started:
// it only waits for its children and ends; any other call ends it (and with
// it the sandbox).
int InstallReaperFilter() {
  FilterProgram f;
  constexpr unsigned kAllowed[] = {__NR_wait4, __NR_close_range, __NR_exit, __NR_exit_group};
  for (unsigned nr : kAllowed) f.Call(nr, FilterProgram::kAllow);
  return f.Install(FilterProgram::kKill);
}

}  // namespace zedod::sandbox::exechelper
