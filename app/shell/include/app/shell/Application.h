#pragma once

namespace app::shell {

class AppDelegate;
class WindowController;

// The application's one delegate. The program sets it when it makes the delegate, before the
// first launch callback; it stays for the life of the process.
AppDelegate* applicationDelegate();
void setApplicationDelegate(AppDelegate* delegate);

// The delegate's main window controller; none before the main window is set up.
WindowController* mainWindowController();

}  // namespace app::shell
