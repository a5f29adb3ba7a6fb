// Replaceable entry points of the Windows platform layer.
//
// A few system calls cannot be provoked into failing from outside (a launch
// refused because the process may not leave its job, a console control event
// in a process without a console). Tests reach them through these entry points,
// which the product calls with the real system functions. Windows-only: include
// nowhere but the platform's *_win32.cpp files and Windows-only tests.
#pragma once

#include "platform/util_win32.h"

#include <expected>
#include <string>

#include "platform/platform.h"

namespace qiv::platform::windows_seams {

using CreateProcessWFunction = decltype(&::CreateProcessW);

/// run_child_and_wait with every CreateProcessW call made through
/// `create_process`; run_child_and_wait passes ::CreateProcessW.
std::expected<int, std::string> run_child_and_wait_with(const ChildLaunch& launch,
                                                       CreateProcessWFunction create_process);

/// The handler install_interrupt_handler registers with SetConsoleCtrlHandler.
/// Ctrl-C and Ctrl-Break set the installed flag and count as handled (TRUE); every
/// other event is left to the next handler (FALSE).
BOOL WINAPI console_ctrl_handler(DWORD event);

}  // namespace qiv::platform::windows_seams
