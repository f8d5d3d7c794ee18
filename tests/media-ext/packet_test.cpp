// The extended packet record: the added fields are initialised, copied and
// moved by every packet operation.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace {

// Sends packets through init, alloc, copy, reference, clone, move and unref, and checks the fields
// added to AVPacket after each. set_added_fields writes a different non-zero value to each field,
// so a lost or swapped field shows; expect_added_fields repeats those values and must change with
// it. expect_initialised describes the opposite state, that of a fresh or emptied packet.
void set_added_fields(AVPacket *p) {
    p->reserved1 = 11;
    p->reserved2 = 22;
    p->stream_codec_id = 27;  // AV_CODEC_ID_H264
    p->frag_index = 3;
    p->next_frag_index = 4;
}

void expect_added_fields(const AVPacket *p) {
    EXPECT_EQ(p->reserved1, 11);
    EXPECT_EQ(p->reserved2, 22);
    EXPECT_EQ(p->stream_codec_id, 27);
    EXPECT_EQ(p->frag_index, 3);
    EXPECT_EQ(p->next_frag_index, 4);
}

// Leaves out data and size, because av_init_packet does not touch them; the tests that care check
// them separately.
void expect_initialised(const AVPacket *p) {
    EXPECT_EQ(p->buf, nullptr);
    EXPECT_EQ(p->pts, AV_NOPTS_VALUE);
    EXPECT_EQ(p->dts, AV_NOPTS_VALUE);
    EXPECT_EQ(p->pos, -1);
    EXPECT_EQ(p->stream_index, 0);
    EXPECT_EQ(p->reserved1, 0);
    EXPECT_EQ(p->reserved2, 0);
    EXPECT_EQ(p->stream_codec_id, 0);
    EXPECT_EQ(p->flags, 0);
    EXPECT_EQ(p->side_data, nullptr);
    EXPECT_EQ(p->side_data_elems, 0);
    EXPECT_EQ(p->duration, 0);
    EXPECT_EQ(p->frag_index, 0);
    EXPECT_EQ(p->next_frag_index, 0);
}

TEST(Packet, InitClearsAddedFieldsAndKeepsPayload) {
    AVPacket p;
    // The non-zero fill exposes any field that the initialisation skips.
    std::memset(&p, 0x5a, sizeof(p));
    uint8_t payload[4] = {1, 2, 3, 4};
    p.data = payload;
    p.size = 4;
    av_init_packet(&p);
    expect_initialised(&p);
    EXPECT_EQ(p.data, payload);
    EXPECT_EQ(p.size, 4);
}

// Unlike av_init_packet, the allocation also clears data and size.
TEST(Packet, AllocGivesAnInitialisedEmptyRecord) {
    AVPacket *p = av_packet_alloc();
    ASSERT_NE(p, nullptr);
    expect_initialised(p);
    EXPECT_EQ(p->data, nullptr);
    EXPECT_EQ(p->size, 0);
    av_packet_free(&p);
}

TEST(Packet, CopyPropsRefCloneAndMoveCarryAddedFields) {
    AVPacket *src = av_packet_alloc();
    ASSERT_EQ(av_new_packet(src, 16), 0);
    // av_new_packet initialises the record like av_init_packet.
    EXPECT_EQ(src->stream_codec_id, 0);
    EXPECT_EQ(src->frag_index, 0);
    EXPECT_EQ(src->next_frag_index, 0);
    EXPECT_EQ(src->pos, -1);
    set_added_fields(src);
    src->flags = AV_PKT_FLAG_KEY | AV_PKT_FLAG_DISCONTINUITY | AV_PKT_FLAG_FRAGMENT_START;
    uint8_t *sd = av_packet_new_side_data(src, AV_PKT_DATA_NEW_EXTRADATA, 8);
    ASSERT_NE(sd, nullptr);
    std::memset(sd, 0xab, 8);

    // Copying properties brings no payload buffer along, so side data is the only thing this stack
    // packet has to release.
    AVPacket props;
    av_init_packet(&props);
    ASSERT_EQ(av_packet_copy_props(&props, src), 0);
    expect_added_fields(&props);
    EXPECT_EQ(props.flags, src->flags);
    ASSERT_EQ(props.side_data_elems, 1);
    // A different address proves a deep copy, so either packet can free its side data alone. Index
    // 7 is the last of the 8 bytes, which shows the full length was copied.
    EXPECT_NE(props.side_data[0].data, sd);
    EXPECT_EQ(props.side_data[0].data[7], 0xab);
    av_packet_free_side_data(&props);

    AVPacket *clone = av_packet_clone(src);
    ASSERT_NE(clone, nullptr);
    expect_added_fields(clone);

    AVPacket *ref = av_packet_alloc();
    ASSERT_EQ(av_packet_ref(ref, src), 0);
    expect_added_fields(ref);

    AVPacket *moved = av_packet_alloc();
    // The move empties ref but does not free the record, so both packets are still freed at the
    // end.
    av_packet_move_ref(moved, ref);
    expect_added_fields(moved);
    expect_initialised(ref);
    EXPECT_EQ(ref->data, nullptr);
    EXPECT_EQ(ref->size, 0);

    av_packet_unref(moved);
    expect_initialised(moved);

    // A plain structure copy, as a packet queue makes, carries all fields.
    AVPacket copy = *src;
    // The copy shares the buffer and side data pointers with src without holding a reference, so
    // it must not be unreferenced; src releases them.
    expect_added_fields(&copy);

    av_packet_free(&moved);
    av_packet_free(&ref);
    av_packet_free(&clone);
    av_packet_free(&src);
}

TEST(Packet, NonMp4PacketsCopyZeros) {
    AVPacket a, b;
    av_init_packet(&a);
    a.data = nullptr;
    a.size = 0;
    // The destination is filled with garbage, so the zeros must come from the copy. Its side data
    // pointer is garbage too and has to be overwritten, not followed.
    std::memset(&b, 0x77, sizeof(b));
    ASSERT_EQ(av_packet_copy_props(&b, &a), 0);
    EXPECT_EQ(b.stream_codec_id, 0);
    EXPECT_EQ(b.frag_index, 0);
    EXPECT_EQ(b.next_frag_index, 0);
    EXPECT_EQ(b.side_data, nullptr);
}

TEST(Packet, CopyPropsFailingSideDataAllocationLeavesNoSideData) {
    AVPacket *src = av_packet_alloc();
    set_added_fields(src);
    src->pts = 1234;
    ASSERT_NE(av_packet_new_side_data(src, AV_PKT_DATA_NEW_EXTRADATA, 16), nullptr);
    ASSERT_NE(av_packet_new_side_data(src, AV_PKT_DATA_STRINGS_METADATA, 4096), nullptr);

    AVPacket dst;
    av_init_packet(&dst);
    // The limit is set after the source is built: the 16-byte element still fits under 1024, the
    // 4096-byte one does not. The failure therefore comes with one element already copied, which
    // must be released again.
    av_max_alloc(1024);  // the second element no longer fits
    int ret = av_packet_copy_props(&dst, src);
    // The limit holds for the whole process, so it is lifted before any check can fail.
    av_max_alloc(INT_MAX);
    EXPECT_EQ(ret, AVERROR(ENOMEM));
    EXPECT_EQ(dst.side_data, nullptr);
    EXPECT_EQ(dst.side_data_elems, 0);
    expect_added_fields(&dst);  // scalars stay copied
    EXPECT_EQ(dst.pts, 1234);
    av_packet_free(&src);
}

}  // namespace
