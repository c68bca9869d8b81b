/*
 * Passes the arguments to RunProgram, which never returns to main.
 */
#include "main_body.h"

int main(int argc, char** argv) { bk::RunProgram(argc, argv); }
