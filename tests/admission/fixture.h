// Helpers for the admission tests: the daemon's own logger captured in a
// file, and a loopback connection whose server end is handed to
// checkcaller.
#pragma once

#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/core.h"
#include "support/harness.h"

namespace admissiontest {

// Sends what the daemon logs (debug records included) to a file while it
// lives.
struct LogCapture {
    std::string path;
    int saved = -1;
    explicit LogCapture(const morvextest::TempDir& dir) : path(dir.file("log")) {
        settings.superserver = 0;
        settings.debug = 1;
        initlogging("morvex");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        saved = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    ~LogCapture() {
        dup2(saved, 2);
        close(saved);
    }
    std::string text() const { return morvextest::readfile(path); }
    void clear() const { truncate(path.c_str(), 0); }
};

inline sockaddr_in loopback(const char* addr, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A TCP connection over loopback: client is the caller's end (bound to
// fromaddr), server the daemon's end as accept gives it.
struct Connected {
    int client = -1;
    int server = -1;
    int clientport = 0;
    int serverport = 0;
    explicit Connected(const char* fromaddr = "127.0.0.1") {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback("127.0.0.1", 0);
        socklen_t len = sizeof a;
        if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(l);
            return;
        }
        serverport = ntohs(a.sin_port);
        client = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from = loopback(fromaddr, 0);
        bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from);
        if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) server = accept(l, nullptr, nullptr);
        len = sizeof from;
        getsockname(client, reinterpret_cast<sockaddr*>(&from), &len);
        clientport = ntohs(from.sin_port);
        close(l);
    }
    ~Connected() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
    bool send(const std::string& bytes) const {
        return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Bytes waiting unread on the server end.
    int pending() const {
        int n = 0;
        ioctl(server, FIONREAD, &n);
        return n;
    }
    // Waits (bounded) until the server end holds n bytes.
    bool waitpending(int n) const {
        return morvextest::waituntil([&] { return pending() >= n; }, 5000);
    }
};

}  // namespace admissiontest
