// tyxinit: TyxOS process 1.
#include "init/boot.h"

int main(int argc, char** argv) { boot_sequence(argc, argv); }
