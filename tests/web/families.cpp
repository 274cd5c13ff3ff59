// Runs a program with socket(2) refused (EAFNOSUPPORT) for every address
// family but those named, as a service unit's RestrictAddressFamilies=
// has systemd refuse them:
//   web_families AF_INET AF_INET6 AF_UNIX -- PROGRAM [ARGUMENT]...
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <seccomp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Family {
    const char* name;
    int value;
};
// The names accepted on the command line and the constants they stand for; a name not in this
// table makes the run exit with status 2 before any filter is built.
const Family FAMILIES[] = {
    {"AF_UNIX", AF_UNIX},     {"AF_INET", AF_INET},       {"AF_INET6", AF_INET6}, {"AF_NETLINK", AF_NETLINK},
    {"AF_PACKET", AF_PACKET}, {"AF_BLUETOOTH", AF_BLUETOOTH}, {"AF_ALG", AF_ALG},  {"AF_VSOCK", AF_VSOCK},
};

}  // namespace

int main(int argc, char** argv) {
    std::set<int> allowed;
    int i = 1;
    // Scanning stops at the first "--" or at the end of the arguments, so afterwards i indexes the
    // "--" if there is one; a family named twice is harmless because allowed is a set.
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        bool known = false;
        for (const auto& f : FAMILIES)
            if (strcmp(argv[i], f.name) == 0) {
                allowed.insert(f.value);
                known = true;
            }
        if (!known) {
            fprintf(stderr, "web_families: unknown address family %s\n", argv[i]);
            return 2;
        }
    }
    // Needs both a "--" and a program after it: with no "--", i equals argc, and with "--" last, i
    // + 1 equals argc.
    if (i + 1 >= argc) {
        fprintf(stderr, "usage: web_families FAMILY... -- PROGRAM [ARGUMENT]...\n");
        return 2;
    }
    // The default action allows every call, so only the socket rules added below change behaviour.
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        fprintf(stderr, "web_families: seccomp_init failed\n");
        return 2;
    }
    // Each family from 0 up to AF_MAX that is not allowed gets its own rule matching socket's
    // first argument exactly; the call then fails with EAFNOSUPPORT.
    for (int family = 0; family < AF_MAX; ++family) {
        if (allowed.count(family) != 0) continue;
        int e = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                                 SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family)));
        if (e != 0) {
            // libseccomp reports failure as a negative errno, hence the negation.
            fprintf(stderr, "web_families: seccomp_rule_add: %s\n", strerror(-e));
            return 2;
        }
    }
    if (int e = seccomp_load(ctx); e != 0) {
        fprintf(stderr, "web_families: seccomp_load: %s\n", strerror(-e));
        return 2;
    }
    seccomp_release(ctx);
    // The loaded filter stays in force across execv, so PROGRAM runs under it; the path is used as
    // given, with no PATH search.
    execv(argv[i + 1], argv + i + 1);
    fprintf(stderr, "web_families: %s: %s\n", argv[i + 1], strerror(errno));
    // Reached only when execv fails.
    return 127;
}
