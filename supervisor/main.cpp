#include "supervisor/supervisor.h"

// Process 1 passes {"tyxinitd"}; the supervisor takes no arguments.
int main(int, char**) { supervisor_main(); }
