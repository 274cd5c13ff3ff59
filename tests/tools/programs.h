// The client programs as child processes of a test: morvex-call with its
// standard input from a pipe the test holds, morvex-check run to its end;
// standard output and error to files, every wait bounded.
#pragma once

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/child.h"
#include "support/harness.h"

namespace morvextest {

std::string callbinary();

struct CallRun {
    Child proc;
    int input = -1;  // write end of the program's standard input
    std::string outpath, errpath;

    CallRun() = default;
    ~CallRun() { endinput(); }
    CallRun(const CallRun&) = delete;
    CallRun& operator=(const CallRun&) = delete;

    // Starts morvex-call with args; extra words before it (such as
    // "unshare", "-n") run it through another program.
    void start(const TempDir& dir, const std::vector<std::string>& args,
               const std::vector<std::string>& wrapper = {});
    bool send(const std::string& bytes);
    void endinput();
    // Waits for the exit; true when it came within timeoutms.
    bool wait(int timeoutms = 15000) { return proc.wait(timeoutms) != -1; }
    int exitcode() const { return proc.exitcode(); }  // -1 unless it exited normally
    std::string out() const { return readfile(outpath); }
    std::string err() const { return readfile(errpath); }
};

struct CheckRun {
    int exitcode = -1;  // -1 when it did not exit by itself in time
    std::string out, err;
};

// Runs morvex-check with args. When it has not ended within timeoutms it
// gets SIGTERM (it then tears its call down), and SIGKILL if that does not
// end it.
CheckRun runcheck(const TempDir& dir, const std::vector<std::string>& args, int timeoutms = 60000);

// A raw peer in the daemon's place: one listening socket on 127.0.0.1 and
// the one connection it takes, sending ordinary and urgent bytes as told.
struct TinyServer {
    int listenfd = -1;
    int fd = -1;
    int port = 0;

    TinyServer() {
        listenfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listenfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listenfd, 1);
        socklen_t len = sizeof a;
        getsockname(listenfd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~TinyServer() {
        if (fd >= 0) close(fd);
        close(listenfd);
    }
    bool accept(int timeoutms = 10000) {
        pollfd p{listenfd, POLLIN, 0};
        if (poll(&p, 1, timeoutms) != 1) return false;
        fd = ::accept(listenfd, nullptr, nullptr);
        return fd >= 0;
    }
    // Reads up to and including the first NUL (the user name message).
    std::string readname(int timeoutms = 10000) {
        std::string got;
        long deadline = nowms() + timeoutms;
        while (got.find('\0') == std::string::npos) {
            long left = deadline - nowms();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
            char c;
            if (recv(fd, &c, 1, 0) != 1) break;
            got += c;
        }
        return got;
    }
    // What arrives within timeoutms, until the peer closes or, when want is
    // given, until it has come.
    std::string readfor(int timeoutms, bool* closed = nullptr, const std::string& want = "") {
        std::string got;
        long deadline = nowms() + timeoutms;
        for (;;) {
            if (!want.empty() && got.find(want) != std::string::npos) return got;
            long left = deadline - nowms();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return got;
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed != nullptr) *closed = true;
                return got;
            }
            got.append(buf, n);
        }
    }
    void plain(const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    void urgent(unsigned char code) { ::send(fd, &code, 1, MSG_OOB | MSG_NOSIGNAL); }
    void cork(bool on) {
        int v = on ? 1 : 0;
        setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    }
    void hangup() {
        close(fd);
        fd = -1;
    }
};

}  // namespace morvextest
