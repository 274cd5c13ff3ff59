// A DNS server of the test's own: a UDP responder that answers A, AAAA and
// PTR queries from a table the test gives, says NXDOMAIN for every name it
// does not know, and never answers the names it is told to ignore. It keeps
// every query it saw. Run it inside a private network namespace (netns.h),
// where /etc/resolv.conf names it, so that the real resolver of every
// process there asks it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvextest {

enum class DnsType : std::uint16_t { A = 1, PTR = 12, AAAA = 28 };

struct DnsRecord {
    std::string name;  // owner name, without the final dot
    DnsType type = DnsType::A;
    std::string value; // A/AAAA: the address as text; PTR: the name it points to
};

struct DnsTable {
    std::vector<DnsRecord> records;
    std::vector<std::string> silent;  // names whose queries go unanswered

    // An A or AAAA record (by the address's form).
    DnsTable& address(const std::string& name, const std::string& addr);
    // A PTR record for addr (the in-addr.arpa or ip6.arpa name is made here).
    DnsTable& pointer(const std::string& addr, const std::string& name);
    // Both: a host whose forward and reverse entries agree.
    DnsTable& host(const std::string& name, const std::string& addr) {
        return address(name, addr).pointer(addr, name);
    }
    DnsTable& ignore(const std::string& name) {
        silent.push_back(name);
        return *this;
    }
};

// The reverse-lookup name of an IPv4 or IPv6 address ("7.2.0.192.in-addr.arpa",
// nibbles under ip6.arpa), "" when addr is not one.
std::string reversename(const std::string& addr);

// The response to one query datagram by table: "" when it goes unanswered
// (a silent name, or a datagram that is no query). seen gets "TYPE name" of
// the question when there is one ("A pc7.example", "TYPE65 x" for others).
std::string dnsanswer(const DnsTable& table, std::string_view query, std::string* seen);

class DnsServer {
public:
    DnsServer();
    ~DnsServer();  // stop()
    DnsServer(const DnsServer&) = delete;
    DnsServer& operator=(const DnsServer&) = delete;

    // Answers on address:port (UDP) from a thread of its own, in the calling
    // thread's network namespace; every query seen is also appended to
    // logpath when one is given. 0, or -1 with errno set.
    int start(const DnsTable& table, const std::string& address = "127.0.0.53", int port = 53,
              const std::string& logpath = "");
    // The queries seen so far, in order, as "TYPE name".
    std::vector<std::string> queries() const;
    // How many of them were query.
    int count(const std::string& query) const;
    // Waits up to timeoutms until query was seen.
    bool waitquery(const std::string& query, int timeoutms) const;
    void stop();

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace morvextest
