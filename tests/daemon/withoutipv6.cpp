// Runs a program as on a system without IPv6 sockets, or without sockets
// that take IPv6 and IPv4 at once, for the listener's tests: a seccomp
// filter refuses socket(AF_INET6, ...) with EAFNOSUPPORT (as a kernel booted
// with ipv6.disable=1 does), or the option that makes an IPv6 socket take
// IPv4 too with ENOPROTOOPT (as systems without dual stack do).
//
//   withoutipv6 socket|dualstack PROGRAM [ARG]...
//
// Exit status 77 when the filter cannot be installed here.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned ARCH = 0;
#endif

// The low 32 bits of a system call's argument (little-endian).
constexpr unsigned arg(int n) { return static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * n); }

constexpr sock_filter load(unsigned offset) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset); }
constexpr sock_filter ret(unsigned value) { return BPF_STMT(BPF_RET | BPF_K, value); }
// Goes on with the next instruction when the loaded word equals value, and
// skips `otherwise` instructions when it does not.
constexpr sock_filter ifequal(unsigned value, unsigned char otherwise) {
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, otherwise);
}

constexpr unsigned ALLOW = SECCOMP_RET_ALLOW;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (strcmp(argv[1], "socket") != 0 && strcmp(argv[1], "dualstack") != 0)) {
        fprintf(stderr, "usage: withoutipv6 socket|dualstack PROGRAM [ARG]...\n");
        return 2;
    }
    if (ARCH == 0) {
        fprintf(stderr, "withoutipv6: no filter for this architecture\n");
        return 77;
    }
    const sock_filter nosocket[] = {
        load(offsetof(seccomp_data, arch)), ifequal(ARCH, 5),
        load(offsetof(seccomp_data, nr)),   ifequal(__NR_socket, 3),
        load(arg(0)),                       ifequal(AF_INET6, 1),
        ret(SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        ret(ALLOW),
    };
    const sock_filter nodualstack[] = {
        load(offsetof(seccomp_data, arch)), ifequal(ARCH, 7),
        load(offsetof(seccomp_data, nr)),   ifequal(__NR_setsockopt, 5),
        load(arg(1)),                       ifequal(IPPROTO_IPV6, 3),
        load(arg(2)),                       ifequal(IPV6_V6ONLY, 1),
        ret(SECCOMP_RET_ERRNO | ENOPROTOOPT),
        ret(ALLOW),
    };
    bool socket = strcmp(argv[1], "socket") == 0;
    sock_fprog prog{};
    prog.filter = const_cast<sock_filter*>(socket ? nosocket : nodualstack);
    prog.len = static_cast<unsigned short>(socket ? std::size(nosocket) : std::size(nodualstack));
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        fprintf(stderr, "withoutipv6: seccomp: %s\n", strerror(errno));
        return 77;
    }
    execv(argv[2], argv + 2);
    fprintf(stderr, "withoutipv6: %s: %s\n", argv[2], strerror(errno));
    return 127;
}
