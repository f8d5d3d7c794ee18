/* Error text and environment lookups of the player's platform layer. */
#ifndef MORVU_PLAYER_SDL_MISC_H
#define MORVU_PLAYER_SDL_MISC_H

#ifdef __cplusplus
extern "C" {
#endif

/* No error text is kept: always null. */
const char *SDL_GetError(void);
/* The player reads no environment: always null. */
char *SDL_getenv(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_SDL_MISC_H */
