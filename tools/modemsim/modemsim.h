// A Hayes-style modem on a pseudo-terminal, for tests and demonstrations.
//
// The simulator opens a pty, exposes its slave under a path of the caller's
// choice (a symbolic link, so every test has its own device and lock file)
// and plays the modem on the master side: it answers AT commands, "dials"
// with a configured answer, and once connected it is the remote service's
// end of the line. Closing the master is a carrier loss for whoever has the
// slave as its controlling terminal.
//
// Everything runs in one thread of the calling process (plus one thread for
// a service while a call is up). The daemon under test has no threads; only
// tests and the morvex-modemsim program use this library. The same library
// plays a videotex service on a TCP port (tcpservice.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

// What a service sees once the modem has answered CONNECT. It runs in a
// thread of its own; data from the daemon reaches it as the modem reads it.
class ServiceIO {
public:
    // Waits up to timeoutms for bytes from the daemon. Returns what came ("" on
    // time-out, or at once when the call has ended: see hungup()).
    std::string read(int timeoutms);
    // Bytes to the daemon, at the line rate when the line is paced. Returns
    // how many went: fewer when the call ended meanwhile (0 once it has), or
    // when the daemon's side took nothing for a second.
    std::size_t write(std::string_view bytes);
    // True once the call is over: escape to command mode, carrier loss, the
    // daemon closing the line, or the simulator stopping.
    bool hungup() const;

    struct Impl;
    explicit ServiceIO(Impl* impl) : impl_(impl) {}

private:
    Impl* impl_;
};

struct Config {
    std::string devicepath;                   // symbolic link to create for the pty slave
    std::string dialanswer = "CONNECT 1200";  // answer to ATD...: or "BUSY", "NO CARRIER",
                                              // "NO DIALTONE"; "" = silence
    bool echo = true;                         // command echo at reset; ATE0/ATE1 change it
    std::function<void(ServiceIO&)> service;  // run after CONNECT: the service's end
    int dialdelayms = 0;                      // time between ATD and its answer
    std::string logpath;                      // "" = no log; "-" = standard error
    std::string withanswer;                   // bytes written in the same write as a dial's
                                              // CONNECT line (a service that sends at once)
    int pace = 0;                             // line rate in bit/s for what a service writes
                                              // (10 bits a byte); 0 = as fast as the pty takes it
    int pacetickms = 20;                      // a paced line writes at most once a tick
};

// One read from, or write to, the daemon's side of the line.
struct Event {
    long ms = 0;             // milliseconds since start()
    bool fromdaemon = false; // true: received from the daemon; false: sent to it
    std::string bytes;
};

enum class Mode {
    COMMAND,  // answering AT commands
    ONLINE,   // a call is up: bytes are data
};

class Sim {
public:
    Sim();
    ~Sim();  // stop()
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // Opens the pty, makes the symbolic link and starts the modem's thread.
    // 0, or -1 with errno set (nothing is left running then).
    int start(const Config& config);
    // The symbolic link (Config::devicepath).
    const std::string& device() const;
    // The pty slave the link points to now.
    std::string slavepath() const;

    // Carrier loss: closes the master. A fresh pty then takes its place under
    // the same link, in command mode, for the next call.
    void hangup();
    // Bytes to the daemon, at any time and in any mode.
    void inject(std::string_view bytes);

    // Every byte received from the daemon so far, in order.
    std::string received() const;
    // Waits up to timeoutms until received() contains text.
    bool waitfor(std::string_view text, int timeoutms) const;
    // Every read and write so far, with time stamps.
    std::vector<Event> events() const;
    Mode mode() const;
    // Waits up to timeoutms for the mode.
    bool waitmode(Mode mode, int timeoutms) const;
    // How often the daemon's side has closed the slave so far.
    int closes() const;
    // Waits up to timeoutms until closes() reaches count.
    bool waitcloses(int count, int timeoutms) const;

    // Ends the thread (and a service's), closes the master, removes the link.
    void stop();

    struct State;

private:
    std::unique_ptr<State> s_;
};

// The text of bytes with control characters written as \r, \n, \xNN.
std::string printable(std::string_view bytes);

}  // namespace modemsim
