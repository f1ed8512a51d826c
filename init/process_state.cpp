/*
 * Defines the single record of process-wide values that the other files share.
 */
#include "init/process_state.h"

process_values process1;
