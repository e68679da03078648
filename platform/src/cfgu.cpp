// System settings service: the console language chosen by the shell.
#include "3ds.h"
#include "layer.h"

extern "C" Result cfguInit(void) { return 0; }

extern "C" Result CFGU_GetSystemLanguage(u8* language) {
  int lang = shell_language();
  if (!language) return ORV_RES_INVALID_ARG;
  if (lang < 0 || lang > CFG_LANGUAGE_TW) return ORV_RES_FAILURE;
  *language = u8(lang);
  return 0;
}
