// Replaceable entry points of the Windows platform layer.
//
// A few system calls cannot be provoked into failing from outside (a launch
// refused because the process may not leave its job, a console control event
// in a process without a console). Tests reach them through these seams; the
// product never changes them. Windows-only: include nowhere but windows.cpp and
// Windows-only tests.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qiv::platform::windows_seams {

using CreateProcessWFunction = decltype(&::CreateProcessW);

/// Every CreateProcessW call of run_child_and_wait goes through this pointer
/// (::CreateProcessW unless a test has replaced it). Not synchronised: replace it
/// only while no launch runs.
extern CreateProcessWFunction create_process_w;

/// The handler install_interrupt_handler registers with SetConsoleCtrlHandler.
/// Ctrl-C and Ctrl-Break set the installed flag and count as handled (TRUE); every
/// other event is left to the next handler (FALSE).
BOOL WINAPI console_ctrl_handler(DWORD event);

}  // namespace qiv::platform::windows_seams
