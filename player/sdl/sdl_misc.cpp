/*
 * Answers error-text and environment lookups with null, keeping no state.
 */
#include "player/sdl/sdl_misc.h"

extern "C" {

const char *SDL_GetError(void)
{
    return nullptr;
}

char *SDL_getenv(const char *name)
{
    (void)name;
    return nullptr;
}

}  // extern "C"
