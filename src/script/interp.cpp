// Placeholder until the dial scripting lands.
#include "script/script.h"

int dial() { return -1; }
int runscript() { return -1; }
void markscriptasync() {}
