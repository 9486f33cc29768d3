// The setup program: see setup.h for its roles.
#include "setup.h"

int main(int argc, char** argv) { return setupMain(argc, argv); }
