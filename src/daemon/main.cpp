// morvex: shares a dial-up videotex service among videotex decoders on a
// TCP network. Runs standalone (one child per client) or under a super-server.
#include "daemon/daemon.h"

int main(int argc, char* argv[]) { startdaemon(argc, argv); }
