// The state file /proc/tyxinit: process 1's running-job table, its
// generation and its supervisor's pid as text. Only process 1 writes it;
// the kernel keeps it across process 1's deaths and replaces its whole
// content on every write; a reincarnated process 1 and a starting
// supervisor read it back.
//
//   generation <generation>
//   supervisor <supervisor_pid>
//   <request_number> <pid> <start_time> <label>     one line per used entry
//
// Decimal numbers, "-" before a negative one; every line ends in "\n".
//
// A line is the text up to the next "\n" or the end of the data (the
// runtime's state_file_lines.h reads them). A job line
// begins with a number (bytes from 128 up never count as digits) and reads:
// request number, spaces, pid, spaces, start time, spaces, label. A number
// is a run of digits read as value * 10 + digit in wrapping 32-bit
// arithmetic, after a "-" that negates it in the same arithmetic when a
// digit follows the "-"; a missing one is 0. Only the space separates (a tab
// does not). The label is the rest of the line, inner and trailing spaces
// kept.
#pragma once

#include <stdint.h>

namespace tyxos {

constexpr char STATE_FILE_PATH[] = "/proc/tyxinit";

constexpr char GENERATION_WORD[] = "generation ";
constexpr char SUPERVISOR_WORD[] = "supervisor ";
constexpr int32_t HEADER_WORD_LENGTH = sizeof(GENERATION_WORD) - 1;
static_assert(HEADER_WORD_LENGTH == sizeof(SUPERVISOR_WORD) - 1 && HEADER_WORD_LENGTH == 11);
constexpr char FIELD_SEPARATOR[] = " ";
constexpr char LINE_END[] = "\n";

// Process 1 lists at most this many jobs, and builds the text in a buffer
// of STATE_TEXT_SIZE bytes; its longest text (two header lines and 32 job
// lines with 63-character labels) is STATE_TEXT_LONGEST bytes. A reader
// takes all of it: a job line left unread would be a job forgotten.
constexpr int32_t MAX_RUNNING_JOBS = 32;
constexpr int32_t STATE_TEXT_SIZE = 3396;
constexpr int32_t STATE_TEXT_LONGEST = 3246;
static_assert(STATE_TEXT_LONGEST <= STATE_TEXT_SIZE);

}  // namespace tyxos
