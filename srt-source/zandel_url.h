/*
 * Decoder of the private "zandel://" stream addresses.
 *
 * A private address is "zandel://" followed by the Base64 text of the
 * AES-128-ECB cipher text (PKCS#7 padded) of the real stream URL, optionally
 * followed by "&uid=" and a user id that runs to the end of the address.
 * The key is the scheme key, a build setting (see zandel_scheme_key()).
 */
#ifndef MORVU_SRT_SOURCE_ZANDEL_URL_H
#define MORVU_SRT_SOURCE_ZANDEL_URL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest enciphered part (the Base64 text between "zandel://" and "&uid="
 * or the end) that the decoder accepts. */
#define ZANDEL_MAX_ENCIPHERED 1023

/*
 * Writes the stream URL for the address `in` into `out`, which holds
 * `out_size` bytes, terminated.
 *
 * - An address that does not begin with "zandel://" is copied unchanged.
 * - A private address is deciphered. When the deciphered URL has a
 *   "streamid=" parameter and the address carried "&uid=", the stream id
 *   becomes "<stream id>@<user id>"; otherwise the deciphered URL is the
 *   result as it stands (a user id without a stream id is dropped).
 *
 * Returns 0 on success. On refusal `out` holds the empty text (when
 * out_size > 0) and the result is a negative errno value:
 *   -EINVAL   a null argument or out_size 0;
 *   -ENOSPC   the result (or the unchanged copy) does not fit out_size;
 *   -E2BIG    the enciphered part is longer than ZANDEL_MAX_ENCIPHERED;
 *   -EBADMSG  the enciphered part is not Base64 of whole 16-byte blocks;
 *   -ENOMEM   memory ran out.
 *
 * Deciphered URLs carry stream ids, user ids and passphrases: the decoder
 * logs its steps (FFmpeg log, warning level) with every address text
 * replaced by its scheme and length, never in the clear. Reentrant.
 */
int decode_zandel_url(const char *in, char *out, size_t out_size);

/* The 16-character scheme key the library was built with, shared with the
 * address-list natives. Never log it. */
const char *zandel_scheme_key(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_SRT_SOURCE_ZANDEL_URL_H */
