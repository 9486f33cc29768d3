/*
 * Hands the command line to flashwrMain and returns its exit status.
 */
#include "flashwr/flashwr.h"

int main(int argc, char** argv) { return flashwrMain(argc, argv); }
