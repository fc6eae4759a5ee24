// The exec helper's system-call filter. Included by main.cpp only.
#pragma once

#include "sandbox/exechelper/sys.h"

namespace zedod::sandbox::exechelper {

// Fails the kernel keyring calls with EPERM for this process and everything
// it starts: the keyrings belong to the user, not to the sandbox, so a
// command could otherwise read or change what the user's other programs keep
// there (root's included). With `deny_unix`, also socket(AF_UNIX, …) (the
// family is an int: only its low 32 bits count, whatever the upper ones
// hold) and io_uring (which can open sockets without that call). A call of
// another architecture's table (x32's included) ends the process.
int InstallFilter(bool deny_unix) {
  constexpr unsigned kAllow = SECCOMP_RET_ALLOW, kDeny = SECCOMP_RET_ERRNO | EPERM,
                     kKill = SECCOMP_RET_KILL_PROCESS;
  constexpr unsigned kNr = 0, kArch = 4, kArg0Low = 16;  // offsets in seccomp_data
  sock_filter prog[24];
  unsigned short n = 0;
  const auto op = [&](unsigned short code, unsigned k, unsigned char jt = 0, unsigned char jf = 0) {
    prog[n++] = {code, jt, jf, k};
  };
  const auto ret = [&](unsigned k) { op(BPF_RET | BPF_K, k); };
  op(BPF_LD | BPF_W | BPF_ABS, kArch);
  op(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0);
  ret(kKill);
  op(BPF_LD | BPF_W | BPF_ABS, kNr);
#if defined(__x86_64__)
  op(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1);  // x32's calls
  ret(kKill);
#endif
  op(BPF_JMP | BPF_JEQ | BPF_K, __NR_add_key, 3, 0);
  op(BPF_JMP | BPF_JEQ | BPF_K, __NR_keyctl, 2, 0);
  op(BPF_JMP | BPF_JEQ | BPF_K, __NR_request_key, 1, 0);
  op(BPF_JMP | BPF_JA, 1);
  ret(kDeny);
  if (deny_unix) {
    op(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0);
    op(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3);
    op(BPF_LD | BPF_W | BPF_ABS, kArg0Low);
    op(BPF_JMP | BPF_JEQ | BPF_K, kAfUnix, 0, 1);
    ret(kDeny);
  }
  ret(kAllow);
  sock_fprog fprog{n, prog};
  if (const int rc = Prctl(PR_SET_NO_NEW_PRIVS, 1); rc != 0) return -rc;
  const long rc = Sys(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, L(&fprog));
  return static_cast<int>(-rc);
}

}  // namespace zedod::sandbox::exechelper
