// The daemon: start-up, the listener and the connection lifecycle. The only
// layer that names the others; it registers its teardown as the core's
// endcall hook.
#pragma once

// The whole start-up, from main; never returns.
[[noreturn]] void startdaemon(int argc, char* argv[]);

// The call of an admitted caller begins: logged, the clock started, the
// wake pipe made, the teardown registered as the core's endcall hook, and
// the teardown signals' handler installed for SIGPIPE, SIGTERM and SIGINT.
void startcall();
// The rest of a call once dial() has returned linefd: with a line the call
// counts as connected (SIGHUP to teardown, the clock restarted) and, when
// relay is true, the relay runs; then the teardown ends the process.
[[noreturn]] void afterdial(int linefd, bool relay);
