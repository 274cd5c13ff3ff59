// Placeholder until the serial line lands.
#include "line/line.h"

void closemodem() {}
