// sermux: the hub daemon for the Tavlo units, and the connect tool when
// started under a name that contains "connect".
#include "sermux/terminal.h"

int main(int argc, char** argv) { return sermuxMain(argc, argv); }
