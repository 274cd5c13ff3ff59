// Placeholder until admission lands: every caller is refused.
#include "admission/admission.h"

#include <cstdio>

#include "daemon/connection.h"

int checkcaller(FILE*, int) {
    snprintf(conn.callerbuf.data(), conn.callerbuf.size(), "%s", "error getting callers name !");
    conn.callerid = conn.callerbuf.data();
    return -1;
}
