#pragma once

// Requests to end the program that come from outside its windows: the termination signals
// (SIGTERM at a logout or shutdown, SIGINT from Ctrl+C in the terminal it was started from,
// SIGHUP when that terminal goes away) and the loss of the connection to the display.
namespace endrequest
{

// The signals watched: SIGTERM, SIGINT and SIGHUP. onSignal runs on the GUI thread from the
// toolkit's event loop, nested loops (modal dialogs, message boxes) included, never inside the
// signal handler, which only records the signal. A signal the program was started with ignored
// (nohup, a background job of a shell) stays ignored. Repeated signals call onSignal again.
void WatchSignals(void (*onSignal)(int signal));

// Takes the toolkit's place when the display connection breaks: onLost runs on the GUI thread,
// inside the call that found the connection gone, and must end the process (LOST_DISPLAY_EXIT)
// without touching a window. The toolkit's own handling ends the process at once.
void WatchDisplay(void (*onLost)());

// The exit status after the display was lost: the toolkit's own.
constexpr int LOST_DISPLAY_EXIT = 1;

// Ends the process as the signal's default action does, so that whoever sent the signal, or
// started the program, sees it ended by that signal.
[[noreturn]] void EndBySignal(int signal);

// Ends the process after the display was lost, without the exit-time clean-up of the toolkit,
// which would use the display.
[[noreturn]] void EndForLostDisplay();

} // namespace endrequest
