// The pieces of the dial scripting subsystem that its files share and its
// tests drive one by one.
#pragma once

#include <csignal>
#include <string>
#include <string_view>

struct Tcl_Interp;

// ---- the interpreter (interp.cpp) ----

// The pieces of runscript the tests drive: sets tcl_interactive,
// MorvexStatus and MorvexHangupString in conn.interp, puts the write trace
// on MorvexHangupString and registers the status watch that keeps
// MorvexStatus current.
void setvariables();
// Registers the eight commands in conn.interp.
void createcommands();

// ---- script strings as bytes (bytes.cpp) ----

// The bytes a string of the interpreter stands for, each character
// U+0000..U+00FF the byte of its value: true, or false when a character
// lies above U+00FF (that character in *refused when given).
bool scriptbytes(const char* text, std::string& bytes, int* refused = nullptr);
// The interpreter's string for bytes (each byte the character of its value).
std::string scripttext(std::string_view bytes);
// Why a character has no byte: "character U+20AC is above U+00FF and
// stands for no byte".
std::string nobytetext(int character);
// The refusal of a command given such a character: "<word>: " and
// nobytetext, TCL_ERROR.
int refusebytes(Tcl_Interp* interp, const char* word, int character);

// ---- the script commands (commands.cpp, wait.cpp) ----

// may end the call
int morvexopendevice(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexopentcp(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexsendstring(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexsendtoclient(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexsleep(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexsendstatus(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexopenisdn(void*, Tcl_Interp* interp, int argc, const char* argv[]);
// may end the call
int morvexwait(void*, Tcl_Interp* interp, int argc, const char* argv[]);
