// Process 1's boot: its generation, the basic file systems and the console,
// the clean-up after a previous incarnation, the banner, and the choice
// between the normal course and safe mode.
#pragma once

#include <stdint.h>

// From this generation on, process 1 boots into safe mode.
constexpr uint32_t SAFE_MODE_GENERATION = 4;
// Clock ticks slept between two reaping rounds in safe mode.
constexpr int32_t SAFE_MODE_SLEEP = 20;
// Descriptors a previous incarnation may have left open, closed on reboot.
constexpr int32_t FIRST_LEFTOVER_FD = 3;
constexpr int32_t LAST_LEFTOVER_FD = 31;

// The generation that the first argument names: its leading decimal digits
// in wrapping 32-bit arithmetic; 1 when there are none or they make 0.
int32_t read_generation(int argc, char** argv);

// /dev with the console as descriptors 0 to 2, /proc, and the bare /sys and
// /run. No result is looked at except the console opens' signs.
void early_setup();

void print_banner();

// Safe mode lists its console shell in the state file under this label
// and request number (no supervisor hands out 0), so that a death in safe
// mode finds the shell still running and starts no second one.
constexpr char SAFE_MODE_SHELL_LABEL[] = "safe-mode shell";
constexpr int32_t SAFE_MODE_SHELL_REQUEST = 0;

// Ends every job but the console shell (the example root's console job would
// read the console beside it), starts the shell in a new session that has
// the console as its controlling terminal unless one still runs, then
// nothing but reaping, for good.
[[noreturn]] void safe_mode();

// One round of safe mode's reaping: every ended child, struck from the state
// file, then a sleep.
void safe_mode_reap_pass();

// The plain /bin/sh that stands in when no supervisor can be started.
void start_fallback_shell();

// Everything from the program entry to the main loop or safe mode.
[[noreturn]] void boot_sequence(int argc, char** argv);
