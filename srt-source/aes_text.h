/*
 * AES-128-ECB text encryption with PKCS#7 padding and Base64 wrapping.
 *
 * These routines protect the private "zandel://" stream addresses and the
 * address lists exchanged with the host application. Keys are 16 bytes
 * (the first 16 bytes of the key text); all routines are reentrant and
 * keep no shared state.
 *
 * Texts returned by these functions are allocated with malloc() and are
 * freed by the caller with free(). A null result means the input was
 * refused (bad argument, malformed Base64, a cipher text that is not made
 * of whole 16-byte blocks) or memory ran out; nothing is ever written to
 * the log by these routines, so keys and plain texts cannot leak there.
 */
#ifndef MORVU_SRT_SOURCE_AES_TEXT_H
#define MORVU_SRT_SOURCE_AES_TEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pads the text (its bytes up to the terminating zero) to whole 16-byte
 * blocks with PKCS#7 (a length that is a multiple of 16, 0 included, gets
 * a whole block of sixteen 16s), encrypts every block with AES-128-ECB
 * under the key and returns the Base64 text of the cipher bytes. */
char *AES_128_ECB_PKCS5Padding_Encrypt(const char *text, const char *key);

/* Base64-decodes the text, decrypts it with AES-128-ECB under the key and
 * returns the plain text cut at its first byte of value 1 to 16 (the
 * padding). The cut is deliberately not a PKCS#7 length check: the text
 * ends at the first byte below 17, which for URL texts is the first pad
 * byte. Refuses (null) Base64 outside the standard alphabet and cipher
 * texts that are empty or not a multiple of 16 bytes. */
char *AES_128_ECB_PKCS5Padding_Decrypt(const char *base64_text, const char *key);

/* Index of the first byte of the zero-terminated text whose value is 1 to
 * 16, or the text's length when there is none. */
size_t findPaddingIndex(const char *text);

/* Standard Base64 ('+', '/', '=' padding) of size bytes: a zero-terminated
 * text of 4 * ceil(size / 3) characters. */
char *base64_encode(const unsigned char *data, size_t size);

/* Decodes length characters of standard Base64. The text must be whole
 * groups of four characters with at most two '=' at its very end; any other
 * character refuses it. Returns the bytes followed by a zero byte and
 * stores their count (without the zero) in *out_size. */
unsigned char *base64_decode(const char *text, size_t length, size_t *out_size);

/* One 16-byte block of AES-128 (ECB) under a 16-byte key. Return 0, or -1
 * (output zeroed) when the cipher could not be run. */
int AES128_ECB_encrypt(const uint8_t *input, const uint8_t *key, uint8_t *output);
int AES128_ECB_decrypt(const uint8_t *input, const uint8_t *key, uint8_t *output);

/*
 * AES-128-CBC over length bytes of input into output, which must hold the
 * length rounded up to whole 16-byte blocks. Nothing in the player calls
 * these; they are kept for native code that expects them.
 *
 * A null key continues with the key of the previous call on the same
 * thread, a null iv with the chaining value that call ended with (a zero
 * IV when the thread has none yet); the state is per thread, so calls on
 * different threads never mix. Without any key on the thread the output
 * is zeroed.
 *
 * Encrypt: each whole block of the input is XORed with the chaining value
 * in place (the caller's input buffer changes), encrypted into output and
 * becomes the next chaining value. Decrypt: each whole block is decrypted
 * into output and XORed with the chaining value; the input block becomes
 * the next one. Either way a final partial block is copied, zero-padded to
 * 16 bytes and run through the cipher by itself, without chaining.
 */
void AES128_CBC_encrypt_buffer(uint8_t *output, uint8_t *input, uint32_t length, const uint8_t *key,
                               const uint8_t *iv);
void AES128_CBC_decrypt_buffer(uint8_t *output, uint8_t *input, uint32_t length, const uint8_t *key,
                               const uint8_t *iv);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_SRT_SOURCE_AES_TEXT_H */
