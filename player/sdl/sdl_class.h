/* A static record naming a kind of platform object; kind checks compare
 * the pointer. */
#ifndef MORVU_PLAYER_SDL_CLASS_H
#define MORVU_PLAYER_SDL_CLASS_H

typedef struct SDL_Class {
    const char *name;
} SDL_Class;

#endif /* MORVU_PLAYER_SDL_CLASS_H */
