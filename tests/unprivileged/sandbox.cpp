// The file system a hardened service unit gives the daemon, for tests on a
// machine where systemd is not process 1: a private mount namespace whose
// whole tree is read-only except the paths named writable (the unit's
// /run/lock and log folder), home folders hidden, and a /dev holding only
// the pseudo devices and the pseudo-terminals (closed device policy with
// the simulator's ptys allowed), optionally with a syslog socket of the
// test's as /dev/log. Then, like systemd, it can make the process the
// leader of a session of its own, and runs the program in its place.
//
//   sandbox [--rw PATH]... [--hide PATH]... [--devlog SOCKET] [--session] -- PROGRAM [ARG]...
//
// It runs as root and exits 125 with a message when it cannot build the
// sandbox; it never runs the program outside one.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "sandbox: %s: %s\n", what.c_str(), strerror(errno));
    exit(125);
}

bool under(const std::string& path, const std::string& top) {
    if (top == "/") return true;
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

// A mount point as /proc/self/mountinfo writes it, with its \ooo escapes undone.
std::string unescape(const std::string& field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string> mountpoints() {
    std::ifstream in("/proc/self/mountinfo");
    std::vector<std::string> points;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string id, parent, dev, root, point;
        if (words >> id >> parent >> dev >> root >> point) points.push_back(unescape(point));
    }
    return points;
}

// Remounts the mount at point read-only, keeping its other flags.
bool readonly(const std::string& point) {
    struct statvfs sv {};
    if (statvfs(point.c_str(), &sv) != 0) return false;
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    if (sv.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (sv.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (sv.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (sv.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (sv.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (sv.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    return mount(nullptr, point.c_str(), nullptr, flags, nullptr) == 0;
}

void bindfile(const std::string& from, const std::string& to) {
    int fd = open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd == -1) fail("create " + to);
    close(fd);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind " + from + " on " + to);
}

// A fresh /dev with the pseudo devices, the pseudo-terminals and, when
// given, the syslog socket; the old /dev is reached through a descriptor.
void privatedev(const std::string& devlog) {
    int old = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (old == -1) fail("open /dev");
    std::string from = "/proc/self/fd/" + std::to_string(old) + "/";
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) fail("tmpfs on /dev");
    for (const char* name : {"null", "zero", "full", "random", "urandom", "tty", "ptmx"})
        bindfile(from + name, std::string("/dev/") + name);
    if (mkdir("/dev/pts", 0755) != 0) fail("mkdir /dev/pts");
    if (mount((from + "pts").c_str(), "/dev/pts", nullptr, MS_BIND | MS_REC, nullptr) != 0) fail("bind /dev/pts");
    const std::pair<const char*, const char*> links[] = {
        {"/dev/fd", "/proc/self/fd"}, {"/dev/stdin", "/proc/self/fd/0"},
        {"/dev/stdout", "/proc/self/fd/1"}, {"/dev/stderr", "/proc/self/fd/2"}};
    for (auto [link, target] : links)
        if (symlink(target, link) != 0) fail(std::string("symlink ") + link);
    if (!devlog.empty()) bindfile(devlog, "/dev/log");
    close(old);
}

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> writable, hidden;
    std::string devlog;
    bool session = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--session") {
            session = true;
        } else if ((a == "--rw" || a == "--hide" || a == "--devlog") && i + 1 < argc) {
            std::string value = argv[++i];
            if (a == "--rw") writable.push_back(value);
            else if (a == "--hide") hidden.push_back(value);
            else devlog = value;
        } else {
            fprintf(stderr, "usage: sandbox [--rw PATH]... [--hide PATH]... [--devlog SOCKET] [--session] -- PROGRAM [ARG]...\n");
            return 125;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "sandbox: no program\n");
        return 125;
    }

    if (unshare(CLONE_NEWNS) != 0) fail("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private mounts");
    privatedev(devlog);
    // Each writable path becomes a mount of its own, left as it is below.
    for (const auto& path : writable)
        if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) fail("bind " + path);
    for (const auto& point : mountpoints()) {
        bool keep = under(point, "/proc") || under(point, "/sys") || under(point, "/dev");
        for (const auto& path : writable) keep = keep || under(point, path);
        // A mount hidden under another cannot be reached and needs nothing.
        if (!keep && !readonly(point) && errno != ENOENT && errno != EACCES) fail("read-only " + point);
    }
    for (const auto& path : hidden) {
        struct stat sb {};
        if (stat(path.c_str(), &sb) == 0 &&
            mount("tmpfs", path.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=000") != 0)
            fail("hide " + path);
    }

    // The sandbox is no sandbox if the root can still be written.
    const char* probe = "/.morvex-sandbox-probe";
    int fd = open(probe, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd != -1 || errno != EROFS) {
        if (fd != -1) close(fd), unlink(probe);
        errno = EROFS;
        fail("the root file system is still writable");
    }

    if (session && setsid() == -1) fail("setsid");
    execvp(argv[i], argv + i);
    fail(std::string("exec ") + argv[i]);
}
