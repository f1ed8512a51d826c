/*
 * Passes the command line to raster_main and returns its result as the exit status.
 */
#include "tools/raster/raster.h"

int main(int argc, char** argv) { return raster_main(argc, argv); }
