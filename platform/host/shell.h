/*
 * The desktop shell: reads the command line, sets up the console layer
 * (SD and romfs roots, clock speed, language, volume, window or headless,
 * input script) and runs the console program's main on the main thread,
 * marked as a console thread.
 */
#ifndef ORVANTA_HOST_SHELL_H
#define ORVANTA_HOST_SHELL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the program's exit status, or 2 after a bad option or script. */
int orvanta_shell_run(int argc, char** argv, int (*console_main)(int, char**));

#ifdef __cplusplus
}
#endif

#endif
