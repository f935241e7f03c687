#pragma once
// The program's entry: crash reporting first, then the application context on its own thread, then the shell with
// its hooks; the shell's event loop decides the exit status.
namespace kelvaro {

int run();

}  // namespace kelvaro
