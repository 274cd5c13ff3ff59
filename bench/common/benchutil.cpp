/*
 * Thin wrappers over POSIX calls and /proc files for the benchmark programs; they share no state,
 * and spawn alone forks, setting up the child's descriptors and environment before exec.
 */
#include "benchutil.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace benchutil {

double nows() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string readfile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int freeport() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves port 0, so the kernel picks a port; getsockname reads it back, and
    // once the socket is closed another process may take it.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

double cputime(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    // The first field of schedstat is time spent on the CPU in nanoseconds; if the read fails, ns
    // stays 0.
    f >> ns;
    return ns / 1e9;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& errpath, const std::vector<std::string>& env) {
    pid_t pid = fork();
    if (pid == 0) {
        // A session of its own also makes the child the leader of a new process group.
        setsid();
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        // putenv keeps the pointer it is given, so each entry is copied into memory that outlives
        // the loop.
        for (const auto& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

std::string loadavg() {
    std::istringstream in(readfile("/proc/loadavg"));
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace benchutil
