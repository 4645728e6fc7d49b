// A test hook of the daemon (VSK_TEST_INJECT fault=PHASE[/KIND/N], tools/vsk/common.h): the
// stand-in's fault injection pointed at the task that first passes PHASE, for that one pass.
// Without KIND it counts every fallible operation the task makes there; with it, the Nth
// operation of KIND fails. The window logs, when it closes,
//   "test hook: fault window PHASE: points K1=N1 K2=N2 ...; injected KIND #N" (or "none").
// The phases: session-start and session-stop (the session task serving the client's
// commands), backup (the connection's task for the whole backup), backup-start and
// backup-stop (the session task starting and stopping a backup's session), shutdown (the
// session task stopping every session at the daemon's stop). Inert without the hook; one
// window in a daemon's life, so the commands after it run unharmed.
#pragma once

#include <string>

namespace vsk_serve
{

class fault_window
{
  public:
    // Must be made in a stand-in task; the window is that task's.
    explicit fault_window(const char *phase);
    ~fault_window();
    fault_window(const fault_window &) = delete;
    fault_window &operator=(const fault_window &) = delete;

  private:
    bool active_ = false;
    std::string phase_;
};

} // namespace vsk_serve
