// morvex-check script: init scripts run by the daemon's own dial against the
// modem simulator, with the commands they ran, the status bytes the client
// got, the verdict and the exit status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "programs.h"
#include "support/harness.h"

using namespace morvextest;

namespace {

std::string examplescript() { return sourcedir() + "/examples/init.tcl"; }

// The texts in order, each ending a line, each after the previous one.
::testing::AssertionResult inorder(const std::string& text, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const std::string& l : lines) {
        std::size_t found = text.find(l + "\n", at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (or out of order): " << l << "\nin:\n" << text;
        at = found + l.size() + 1;
    }
    return ::testing::AssertionSuccess();
}

// The example script dials, reaches CONNECT and reports the status; the run
// ends with the daemon's hangup and its accounting line.
TEST(CheckScript, ExampleScriptReachesConnect) {
    TempDir dir;
    CheckRun run = runcheck(dir, {"script", examplescript(), "--user", "anna"});
    EXPECT_EQ(run.exitcode, 0) << run.out << run.err;
    EXPECT_TRUE(inorder(run.out, {
        "    log: anna@localhost - accepted",
        "    log: hangupstring set to ~~+++~~ATH0\\r~",
        "  MorvexSendString {ATZ\\r}",
        "    log: Send: ATZ\\r",
        "  MorvexWait 5 {OK\\r\\n} {ERROR\\r\\n}",
        "    log: Waitconnect: wait  5s for connection",
        "    result: 'OK\\r\\n'",
        "  MorvexSendString {ATDT01910\\r}",
        "  MorvexWait 60 CONNECT {BUSY\\r\\n} {NO CARRIER\\r\\n} {NO DIALTONE\\r\\n} {NO DIAL TONE\\r\\n}",
        "    result: 'CONNECT'",
        "  MorvexWait 5 {\\n}",
        "    result: '\\n'",
        "  MorvexSendStatus MODEMCONNECT",
        "    log: status 1: MODEMCONNECT",
        "    client gets status MODEMCONNECT (1)",
        "    log: interp result: 0",
        "verdict: dial succeeded with a line; the daemon would now relay the call with level-2 blocks",
        "the hangup, as the call ends:",
    }));
    // The line was opened on the simulator's device, and hung up with the
    // script's own hangup string.
    EXPECT_NE(run.out.find("  MorvexOpenDevice /tmp/morvex-check."), std::string::npos) << run.out;
    EXPECT_TRUE(inorder(run.out, {" > ATDT01910\\r", " < \\r\\nCONNECT 1200\\r\\n", " > +++", " > ATH0\\r"}));
    std::size_t acct = run.out.find("accounting line: ");
    ASSERT_NE(acct, std::string::npos) << run.out;
    std::string line = run.out.substr(acct, run.out.find('\n', acct) - acct);
    EXPECT_NE(line.find("CONNECTED"), std::string::npos) << line;
    EXPECT_NE(line.find("anna@localhost"), std::string::npos) << line;
}

// Dial answers other than CONNECT: the failed verdict, with the status that
// the script reported named, and the status byte the client got.
TEST(CheckScript, FailedDialsNameTheStatus) {
    TempDir dir;
    struct {
        std::string answer;
        std::string status;
    } cases[] = {
        {"ATD=BUSY", "BUSY (4)"},
        {"atdt=NO CARRIER", "NOCARRIER (3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        CheckRun run = runcheck(dir, {"script", examplescript(), "--answer", c.answer});
        EXPECT_EQ(run.exitcode, 1) << run.out << run.err;
        EXPECT_TRUE(inorder(run.out, {
            "    client gets status " + c.status,
            "    log: Dial failed",
            "verdict: dial failed (status " + c.status + ")",
            "the hangup, as the call ends:",
        }));
        EXPECT_EQ(run.out.find("CONNECTED"), std::string::npos);
    }
}

// Scripts that end without a line, each as the daemon would judge it. The
// hangup string has no pauses so the hangups are quick.
TEST(CheckScript, ScriptsWithoutALine) {
    TempDir dir;
    const std::string open =
        "set MorvexHangupString \"ATH0\\r\"\n"
        "MorvexOpenDevice $env(MORVEX_DEVICE) 38400\n";
    struct {
        std::string name;
        std::string script;
        std::vector<std::string> answer;
        std::vector<std::string> says;
    } cases[] = {
        {"silence", open + "MorvexSendString \"ATD1\\r\"\nMorvexWait 1 CONNECT\n"
                           "if {$MorvexStatus eq \"TIMEOUT\"} {MorvexSendStatus TIMEOUT; return -1}\n",
         {"--answer", "ATD="},
         {"    result: 'TIMEOUT'", "    client gets status TIMEOUT (7)", "verdict: dial failed (status TIMEOUT (7))"}},
        {"no device", "MorvexSendToClient \"dialling\\r\\n\"\nreturn 0\n", {},
         {"    client gets text: 'dialling\\r\\n'", "    log: No device !", "    client sees notice: No device !",
          "verdict: no device: the script succeeded but opened no line (status UNSET (0))"}},
        {"error", open + "MorvexSendStatus busy\n", {},
         {"  MorvexSendStatus busy", "    error (code 1): 'MorvexSendStatus : illegal status code, must be one of:\\n",
          "verdict: dial failed (status UNSET (0))"}},
        {"isdn", "MorvexOpenISDN isdn0 1\n", {},
         {"    result: '-1'",
          "verdict: no line: the script's last open was MorvexOpenISDN, which this server does not offer "
          "(status ISDNOPENFAIL (10))"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string init = dir.write(c.name + ".tcl", c.script);
        std::vector<std::string> args{"script", init};
        args.insert(args.end(), c.answer.begin(), c.answer.end());
        CheckRun run = runcheck(dir, args);
        EXPECT_EQ(run.exitcode, 1) << run.out << run.err;
        for (const std::string& s : c.says)
            EXPECT_NE(run.out.find(s), std::string::npos) << "missing: " << s << "\nin:\n" << run.out;
    }
}

// --device puts the simulator where the script looks; nothing of the run
// stays behind: not the device, not its lock file.
TEST(CheckScript, DeviceOptionAndCleanUp) {
    TempDir dir;
    std::string device = dir.file(uniquename("modem"));
    std::string init = dir.write("init.tcl",
                                 "set MorvexHangupString \"ATH0\\r\"\n"
                                 "MorvexOpenDevice " + device + " 9600\n"
                                 "MorvexSendString \"ATD1\\r\"\n"
                                 "MorvexWait 5 CONNECT\n");
    CheckRun run = runcheck(dir, {"script", init, "--device", device});
    EXPECT_EQ(run.exitcode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("    log: opendevice dev: " + device + " speed: 9600\n"), std::string::npos) << run.out;
    // The watch on the commands leaves their results alone: the script's
    // result is its last wait's answer.
    EXPECT_TRUE(inorder(run.out, {"    result: 'CONNECT'", "    log: interp result: CONNECT",
                                  "verdict: dial succeeded with a line; the daemon would now relay the call with "
                                  "level-2 blocks"}));
    struct stat sb {};
    EXPECT_EQ(lstat(device.c_str(), &sb), -1);
    std::string lock = "/var/lock/LCK.." + device.substr(device.rfind('/') + 1);
    EXPECT_EQ(lstat(lock.c_str(), &sb), -1) << lock;

    // A path that exists is not taken over.
    std::string taken = dir.write("taken", "");
    run = runcheck(dir, {"script", init, "--device", taken});
    EXPECT_EQ(run.exitcode, 2);
    EXPECT_NE(run.err.find("exists"), std::string::npos) << run.err;
    EXPECT_EQ(readfile(taken), "");
}

TEST(CheckScript, UsageErrors) {
    TempDir dir;
    std::string init = dir.write("init.tcl", "return 0\n");
    struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"script", init, "--answer", "ATZ=ERROR"}, "for the dial command only"},
        {{"script", init, "--answer", "BUSY"}, "for the dial command only"},
        {{"script", init, "--limit", "0"}, "usage:"},
        {{"script", init, "--bogus"}, "usage:"},
        {{"script", dir.file("none.tcl")}, "none.tcl: No such file or directory"},
    };
    for (const auto& c : cases) {
        CheckRun run = runcheck(dir, c.args);
        EXPECT_EQ(run.exitcode, 2);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
}

}  // namespace
