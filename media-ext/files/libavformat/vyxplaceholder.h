/*
 * Registration of protocol and demuxer implementations installed from
 * outside over the built-in placeholder records.
 *
 * Each entry point copies the whole record given over the built-in record
 * of that name when the size matches this build's record size
 * (VYXAV_URLPROTOCOL_SIZE or VYXAV_INPUTFORMAT_SIZE) and returns 0;
 * otherwise it logs an ABI mismatch, leaves the placeholder in place and
 * returns -1. Register before any player opens a URL of the scheme.
 */
#ifndef AVFORMAT_VYXPLACEHOLDER_H
#define AVFORMAT_VYXPLACEHOLDER_H

#include "libavformat/avformat.h"

struct URLProtocol;

#define VYXAV_URLPROTOCOL_SIZE  200
#define VYXAV_INPUTFORMAT_SIZE  176

int vyxav_register_async_protocol(struct URLProtocol *protocol, int protocol_size);
int vyxav_register_vyxmediadatasource_protocol(struct URLProtocol *protocol, int protocol_size);
int vyxav_register_vyxhttphook_protocol(struct URLProtocol *protocol, int protocol_size);
int vyxav_register_vyxfilehook_protocol(struct URLProtocol *protocol, int protocol_size);
int vyxav_register_vyxlongurl_protocol(struct URLProtocol *protocol, int protocol_size);
int vyxav_register_vyxsegment_protocol(struct URLProtocol *protocol, int protocol_size);
int vyxav_register_vyxtcphook_protocol(struct URLProtocol *protocol, int protocol_size);
int vyxav_register_vyxio_protocol(struct URLProtocol *protocol, int protocol_size);

int vyxav_register_vyxlivehook_demuxer(AVInputFormat *demuxer, int demuxer_size);
int vyxav_register_vyxswitch_demuxer(AVInputFormat *demuxer, int demuxer_size);
int vyxav_register_vyxdash_demuxer(AVInputFormat *demuxer, int demuxer_size);
int vyxav_register_vyxioproxy_demuxer(AVInputFormat *demuxer, int demuxer_size);
int vyxav_register_vyxofflinehook_demuxer(AVInputFormat *demuxer, int demuxer_size);

#endif /* AVFORMAT_VYXPLACEHOLDER_H */
