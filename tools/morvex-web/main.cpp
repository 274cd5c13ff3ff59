// morvex-web: the shared videotex line in a web browser (see web.h).
#include <cstdio>

#include "web.h"

#ifndef MORVEX_WEB_ROOT
#define MORVEX_WEB_ROOT "/usr/share/morvex-web"
#endif

int main(int argc, char** argv) {
    web::Settings settings;
    settings.root = MORVEX_WEB_ROOT;
    int r = web::parseargs(argc, argv, settings);
    if (r != 0) return r == 1 ? 0 : 2;
    web::Target target;
    if (web::resolvetarget(settings, target) == -1) return 1;
    return web::serve(settings, target);
}
