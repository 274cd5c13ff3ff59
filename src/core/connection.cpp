// The one settings record and the one Connection record of a process.
#include "core/connection.h"

Settings settings;
Connection conn;
