#include "app.hpp"

playbackInfo_t App::pInfo;
bool App::exit = false;
