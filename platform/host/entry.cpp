// Process entry: the shell owns main and hands over to the program's.
#include "shell.h"

extern int orvanta_console_main(int, char**);

int main(int argc, char** argv) { return orvanta_shell_run(argc, argv, orvanta_console_main); }
