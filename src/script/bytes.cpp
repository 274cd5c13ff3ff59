// Script strings as bytes. The init scripts speak to a modem and a videotex
// decoder in bytes, and a Tcl string is a string of characters: every
// character U+0000 to U+00FF stands for the byte of its value, in what the
// commands send, compare and store, and in what goes back into the
// interpreter. A character above U+00FF stands for no byte and is refused.
#include "script/internal.h"

#include <cstdio>

#include <tcl.h>

bool scriptbytes(const char* text, std::string& bytes, int* refused) {
    bytes.clear();
    for (const char* p = text; *p != '\0';) {
        Tcl_UniChar c = 0;
        p += Tcl_UtfToUniChar(p, &c);
        if (c > 0xFF) {
            if (refused != nullptr) *refused = static_cast<int>(c);
            return false;
        }
        bytes += static_cast<char>(c);
    }
    return true;
}

std::string scripttext(std::string_view bytes) {
    std::string text;
    char utf[TCL_UTF_MAX];
    for (char b : bytes) text.append(utf, Tcl_UniCharToUtf(static_cast<unsigned char>(b), utf));
    return text;
}

std::string nobytetext(int character) {
    char text[80];
    std::snprintf(text, sizeof text, "character U+%04X is above U+00FF and stands for no byte", character);
    return text;
}

int refusebytes(Tcl_Interp* interp, const char* word, int character) {
    Tcl_AppendResult(interp, word, ": ", nobytetext(character).c_str(), static_cast<char*>(nullptr));
    return TCL_ERROR;
}
