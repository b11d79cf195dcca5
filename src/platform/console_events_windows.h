#pragma once

// The console's close, logoff and shutdown events as stop requests (see
// src/platform/signals.h). Declared for the Windows tests, which cannot close
// their own console.
namespace velmora::platform {

// What the console control handler does for `event` before it holds the
// process's end off: for CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT and
// CTRL_SHUTDOWN_EVENT, when the host handles SIGTERM, raises SIGTERM through
// the chain that wakes every wait and returns true. False for any other event
// (Ctrl+C and Ctrl+Break are the C runtime's SIGINT and SIGBREAK) and when
// SIGTERM has no handler: the system's default then ends the process.
bool stop_for_console_event(unsigned long event);

}  // namespace velmora::platform
