/*
 * Builds the App and updates it until MainLoop returns false.
 */
#include "app.hpp"

int main(int, char**) {
    App app;
    while (app.MainLoop()) app.Update();
    return 0;
}
