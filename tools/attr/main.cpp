/*
 * Passes the command line to tyxattr_main, which ends the process itself.
 */
#include "tools/attr/tyxattr.h"

int main(int argc, char** argv) { tyxattr_main(argc, argv); }
