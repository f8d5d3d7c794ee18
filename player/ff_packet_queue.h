/*
 * Packet queues: demultiplexed packets of one stream, from the read thread
 * to the stream's decoder.
 *
 * A queue counts packets, bytes (payload plus one node each) and duration
 * (the larger of each packet's duration and MIN_PKT_DURATION), numbers the
 * discontinuities with a serial that rises by one each time the flush packet
 * is put, and keeps the nodes of taken packets on a recycle list, so a steady
 * stream of packets allocates nothing once the list is large enough. Nodes
 * are freed only by ffp_packet_queue_destroy.
 *
 * One mutex and one condition guard every field. A new queue is aborted:
 * puts fail and gets answer -1 until ffp_packet_queue_start. Aborting wakes
 * every blocked getter. The abort flag and the serial are written with
 * atomic stores (under the mutex), so that a frame queue bound to this queue
 * or a clock may read them with atomic loads without taking the mutex.
 *
 * The byte count is 32 bits: a put that would take it past INT_MAX (or the
 * duration past INT64_MAX) is refused like a put into an aborted queue.
 */
#ifndef MORVU_PLAYER_FF_PACKET_QUEUE_H
#define MORVU_PLAYER_FF_PACKET_QUEUE_H

#include "player/ff_ffplay_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Clears the queue, creates its mutex and condition and leaves it aborted.
 * 0, or AVERROR(ENOMEM) when the mutex or the condition cannot be made. */
int ffp_packet_queue_init(PacketQueue *q);
/* Clears the abort flag and puts the flush packet (the serial rises). */
void ffp_packet_queue_start(PacketQueue *q);
/* Sets the abort flag and wakes the getter. */
void ffp_packet_queue_abort(PacketQueue *q);
/* Releases every queued packet and recycles its node; count, bytes and
 * duration become 0. The serial and the abort flag stay. */
void ffp_packet_queue_flush(PacketQueue *q);
/* Flushes, frees every node, then the mutex and the condition. */
void ffp_packet_queue_destroy(PacketQueue *q);

/* Appends pkt; the queue takes over its references. 0, or -1 when aborted,
 * out of memory or over the byte-count limit; on failure the packet's
 * references are released (unless it is the flush packet), so the caller
 * never releases pkt after this call. */
int ffp_packet_queue_put(PacketQueue *q, AVPacket *pkt);
/* Puts an empty packet (no data, size 0) of that stream: the decoder drains
 * on it. */
int packet_queue_put_empty(PacketQueue *q, int stream_index);

/* 1: the first packet was moved into *pkt (the caller owns it now) and its
 * serial stored in *serial when serial is given; 0: empty and block is 0;
 * -1: aborted. With block set it waits until a packet arrives or the queue
 * is aborted. */
int ffp_packet_queue_get(PacketQueue *q, AVPacket *pkt, int block, int *serial);

/* The decoders' get. Without the player's packet buffering it is a blocking
 * get. With it, an empty queue that is the buffering indicator (its
 * is_buffer_indicator set under the queue's mutex or before the decoder
 * starts) turns buffering on while *finished is 0, then the get blocks.
 * Packets of the serial the decoder has already finished (*finished equal
 * to the packet's serial) are released and skipped. 1 with a packet, -1 when
 * aborted. */
int ffp_packet_queue_get_or_buffering(FFPlayer *ffp, PacketQueue *q, AVPacket *pkt, int *serial,
                                      int *finished);

/* The packet count and the serial, read under the queue's mutex. */
int ffp_packet_queue_nb_packets(PacketQueue *q);
int ffp_packet_queue_serial(PacketQueue *q);
/* The abort flag, read with an atomic load (no mutex taken). */
int ffp_packet_queue_is_aborted(const PacketQueue *q);

/* Whether pkt is the flush packet (compared by data pointer); 0 for null. */
int ffp_is_flush_packet(const AVPacket *pkt);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_PACKET_QUEUE_H */
