// The pipeline and decoder node objects, their wrappers, and the software
// pipeline with its video decoder node.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "player/ff_ffpipeline.h"
#include "player/ff_ffplay.h"

namespace {

// The tests compare the address of this object, so the pipeline has to keep the pointer it was
// given.
const SDL_Class kTestClass = {"test_pipeline"};

bool all_zero(const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

// The private block of these tests: a marker the destroy slots read back,
// which proves the block is still there when destroy runs.
struct Private {
    int marker;
    int *destroyed;
};

// Adding the marker instead of setting a flag exposes two errors at once: a second call would
// double the sum, and a block cleared too early would add nothing.
void destroy_pipeline(FFPipeline *pipeline)
{
    auto *p = reinterpret_cast<Private *>(pipeline->opaque);
    *p->destroyed += p->marker;
}

void destroy_node(FFPipenode *node)
{
    auto *p = reinterpret_cast<Private *>(node->opaque);
    // The node's mutex must outlive the destroy slot, so that a slot can still use it.
    EXPECT_NE(node->mutex, nullptr);
    *p->destroyed += p->marker;
}

TEST(Pipeline, AllocGivesZeroedObjectAndPrivateBlock)
{
    FFPipeline *pipeline = ffpipeline_alloc(&kTestClass, 64);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->opaque_class, &kTestClass);
    ASSERT_NE(pipeline->opaque, nullptr);
    EXPECT_TRUE(all_zero(pipeline->opaque, 64));
    // Empty slots are legal: the wrappers answer for a slot that is not set, and freeing works
    // without a destroy slot.
    EXPECT_EQ(pipeline->func_destroy, nullptr);
    EXPECT_EQ(pipeline->func_open_video_decoder, nullptr);
    EXPECT_EQ(pipeline->func_open_audio_output, nullptr);
    EXPECT_EQ(pipeline->func_init_video_decoder, nullptr);
    EXPECT_EQ(pipeline->func_config_video_decoder, nullptr);
    ffpipeline_free(pipeline);  // no destroy slot
}

TEST(Pipeline, FreeCallsDestroyOnceBeforeReleasingTheBlock)
{
    int destroyed = 0;
    FFPipeline *pipeline = ffpipeline_alloc(&kTestClass, sizeof(Private));
    ASSERT_NE(pipeline, nullptr);
    *reinterpret_cast<Private *>(pipeline->opaque) = {3, &destroyed};
    pipeline->func_destroy = destroy_pipeline;

    ffpipeline_free_p(&pipeline);
    EXPECT_EQ(pipeline, nullptr);
    // The marker 3 was added once. A second run of the slot would give 6.
    EXPECT_EQ(destroyed, 3);
    ffpipeline_free_p(&pipeline);  // second call sees the cleared pointer
    EXPECT_EQ(destroyed, 3);
    // Both forms accept null: the address of the pointer as well as the object itself.
    ffpipeline_free_p(nullptr);
    ffpipeline_free(nullptr);
}

TEST(Pipenode, AllocGivesZeroedNodeWithMutex)
{
    FFPipenode *node = ffpipenode_alloc(48);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(node->mutex, nullptr);
    ASSERT_NE(node->opaque, nullptr);
    EXPECT_TRUE(all_zero(node->opaque, 48));
    EXPECT_EQ(node->func_destroy, nullptr);
    EXPECT_EQ(node->func_run_sync, nullptr);
    EXPECT_EQ(node->func_flush, nullptr);
    ffpipenode_free(node);  // no destroy slot
}

TEST(Pipenode, FreeCallsDestroyOnceAndFreePTwiceIsHarmless)
{
    int destroyed = 0;
    FFPipenode *node = ffpipenode_alloc(sizeof(Private));
    ASSERT_NE(node, nullptr);
    *reinterpret_cast<Private *>(node->opaque) = {5, &destroyed};
    node->func_destroy = destroy_node;

    ffpipenode_free_p(&node);
    EXPECT_EQ(node, nullptr);
    // The marker 5 was added once; the second free below must leave it at 5, because the first one
    // cleared the pointer.
    EXPECT_EQ(destroyed, 5);
    ffpipenode_free_p(&node);
    EXPECT_EQ(destroyed, 5);
    ffpipenode_free_p(nullptr);
    ffpipenode_free(nullptr);
}

// Slots that report what they were called with.
FFPipeline *g_seen_pipeline;
FFPlayer *g_seen_player;
FFPipenode *g_seen_node;
// The slots below return these two pointers, so that a test can tell whether a wrapper passes the
// result on unchanged.
FFPipenode *g_node_to_return;
SDL_Aout *g_aout_to_return;

// Serves both the open and the init slot, which have the same signature.
FFPipenode *open_vdec(FFPipeline *p, FFPlayer *ffp)
{
    g_seen_pipeline = p;
    g_seen_player = ffp;
    return g_node_to_return;
}
SDL_Aout *open_aout(FFPipeline *p, FFPlayer *ffp)
{
    g_seen_pipeline = p;
    g_seen_player = ffp;
    return g_aout_to_return;
}
int config_vdec(FFPipeline *p, FFPlayer *ffp)
{
    g_seen_pipeline = p;
    g_seen_player = ffp;
    // The results 17, 23 and -9 differ from what the wrappers answer without a slot, which is -1
    // or 0, so they can only come from the slots.
    return 17;
}
int run_sync(FFPipenode *node)
{
    g_seen_node = node;
    return 23;
}
int flush(FFPipenode *node)
{
    g_seen_node = node;
    return -9;
}

TEST(Pipeline, WrappersCallTheSlotsWithTheirArguments)
{
    FFPipeline *pipeline = ffpipeline_alloc(&kTestClass, 8);
    FFPipenode *node = ffpipenode_alloc(8);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_NE(node, nullptr);
    pipeline->func_open_video_decoder = open_vdec;
    pipeline->func_init_video_decoder = open_vdec;
    pipeline->func_open_audio_output = open_aout;
    pipeline->func_config_video_decoder = config_vdec;
    node->func_run_sync = run_sync;
    node->func_flush = flush;
    static int player_stand_in;
    auto *player = reinterpret_cast<FFPlayer *>(&player_stand_in);  // only passed through
    g_node_to_return = node;
    // The address of an unrelated global, good enough because the pointer is compared and never
    // followed.
    g_aout_to_return = reinterpret_cast<SDL_Aout *>(&g_seen_node);

    // Each wrapper is wrapped in a lambda without captures that returns void *, so that one table
    // can hold wrappers with different result types.
    struct Case {
        const char *name;
        void *(*call)(FFPipeline *, FFPlayer *);
        void *expected;
    } cases[] = {
        {"open_video_decoder", [](FFPipeline *p, FFPlayer *f) -> void * { return ffpipeline_open_video_decoder(p, f); },
         node},
        {"init_video_decoder", [](FFPipeline *p, FFPlayer *f) -> void * { return ffpipeline_init_video_decoder(p, f); },
         node},
        {"open_audio_output", [](FFPipeline *p, FFPlayer *f) -> void * { return ffpipeline_open_audio_output(p, f); },
         g_aout_to_return},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before every call, or the pointers recorded by the previous row would satisfy
        // the checks even if a slot was not called.
        g_seen_pipeline = nullptr;
        g_seen_player = nullptr;
        EXPECT_EQ(c.call(pipeline, player), c.expected);
        EXPECT_EQ(g_seen_pipeline, pipeline);
        EXPECT_EQ(g_seen_player, player);
    }
    g_seen_pipeline = nullptr;
    EXPECT_EQ(ffpipeline_config_video_decoder(pipeline, player), 17);
    EXPECT_EQ(g_seen_pipeline, pipeline);
    EXPECT_EQ(ffpipenode_run_sync(node), 23);
    EXPECT_EQ(g_seen_node, node);
    g_seen_node = nullptr;
    EXPECT_EQ(ffpipenode_flush(node), -9);
    EXPECT_EQ(g_seen_node, node);

    // The open and init wrappers returned this same node, so there is just one to free.
    ffpipenode_free(node);
    ffpipeline_free(pipeline);
}

TEST(Pipeline, WrappersWithoutTheirSlotAnswerNullOrFailure)
{
    FFPipeline *pipeline = ffpipeline_alloc(&kTestClass, 8);
    FFPipenode *node = ffpipenode_alloc(8);
    ASSERT_NE(pipeline, nullptr);
    ASSERT_NE(node, nullptr);
    // A pipeline without slots and a null pipeline must give the same answers. The cast is needed
    // because the list must have a single element type.
    for (FFPipeline *p : {pipeline, static_cast<FFPipeline *>(nullptr)}) {
        SCOPED_TRACE(p ? "no slots" : "no pipeline");
        EXPECT_EQ(ffpipeline_open_video_decoder(p, nullptr), nullptr);
        EXPECT_EQ(ffpipeline_open_audio_output(p, nullptr), nullptr);
        EXPECT_EQ(ffpipeline_init_video_decoder(p, nullptr), nullptr);
        EXPECT_EQ(ffpipeline_config_video_decoder(p, nullptr), -1);
    }
    for (FFPipenode *n : {node, static_cast<FFPipenode *>(nullptr)}) {
        SCOPED_TRACE(n ? "no slots" : "no node");
        EXPECT_EQ(ffpipenode_run_sync(n), -1);
        // A missing flush slot counts as success, unlike a missing run slot: the software decoder
        // node has no flush slot, and flushing it must not look like a failure.
        EXPECT_EQ(ffpipenode_flush(n), 0);
    }
    ffpipenode_free(node);
    ffpipeline_free(pipeline);
}

class SoftwarePipeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        ffp = ffp_create();
        ASSERT_NE(ffp, nullptr);
        pipeline = ffpipeline_create_from_ffplay(ffp);
        ASSERT_NE(pipeline, nullptr);
    }
    void TearDown() override
    {
        // The node and the pipeline both keep a pointer to the player in their private blocks, so
        // they go first and the player last. The _p forms accept pointers that are already null,
        // which lets a test free or give away an object itself.
        ffpipenode_free_p(&node);
        ffpipeline_free_p(&pipeline);
        ffp_destroy_p(&ffp);
    }
    FFPlayer *ffp = nullptr;
    FFPipeline *pipeline = nullptr;
    FFPipenode *node = nullptr;
};

TEST_F(SoftwarePipeline, IsNamedAndHasNoAudioOutputOrEarlyDecoder)
{
    ASSERT_NE(pipeline->opaque_class, nullptr);
    EXPECT_STREQ(pipeline->opaque_class->name, "ffpipeline_ffplay");
    // The player pointer is the first thing in the private block, so the block can be read as a
    // pointer to it.
    EXPECT_EQ(*reinterpret_cast<FFPlayer **>(pipeline->opaque), ffp);
    EXPECT_EQ(ffpipeline_open_audio_output(pipeline, ffp), nullptr);
    EXPECT_EQ(pipeline->func_init_video_decoder, nullptr);
    EXPECT_EQ(pipeline->func_config_video_decoder, nullptr);
    // With both slots empty the wrappers fall back to null and -1, so a caller sees the same
    // result as from a failed call.
    EXPECT_EQ(ffpipeline_init_video_decoder(pipeline, ffp), nullptr);
    EXPECT_EQ(ffpipeline_config_video_decoder(pipeline, ffp), -1);
}

TEST_F(SoftwarePipeline, VideoDecoderNodeIsTheSoftwareOne)
{
    // The decoder type is 0 until a node is created, and creating the software node sets it to 1.
    EXPECT_EQ(ffp->stat.vdec_type, 0);
    node = ffpipeline_open_video_decoder(pipeline, ffp);
    ASSERT_NE(node, nullptr);
    EXPECT_NE(node->mutex, nullptr);
    EXPECT_EQ(*reinterpret_cast<FFPlayer **>(node->opaque), ffp);
    EXPECT_NE(node->func_run_sync, nullptr);
    EXPECT_EQ(node->func_flush, nullptr);
    EXPECT_EQ(ffpipenode_flush(node), 0);
    EXPECT_EQ(ffp->stat.vdec_type, 1);
    ASSERT_NE(ffp->video_codec_info, nullptr);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(std::string(ffp->video_codec_info).rfind("avcodec", 0), 0u) << ffp->video_codec_info;
}

TEST_F(SoftwarePipeline, NodeCanBeCreatedDirectly)
{
    node = ffpipenode_create_video_decoder_from_ffplay(ffp);
    ASSERT_NE(node, nullptr);
    // The type is recorded by the node's own creation function, so it is set without going through
    // the pipeline as well.
    EXPECT_EQ(ffp->stat.vdec_type, 1);
    EXPECT_EQ(ffpipenode_flush(node), 0);
    // Freed here twice on purpose; the fixture then meets a null pointer and has nothing left to
    // free.
    ffpipenode_free_p(&node);
    ffpipenode_free_p(&node);
    EXPECT_EQ(node, nullptr);
}

TEST_F(SoftwarePipeline, PrepareWithoutAudioOutputFails)
{
    ffp->pipeline = pipeline;
    // Without this the fixture's teardown would free the pipeline and the player would free it
    // again.
    pipeline = nullptr;  // the player owns it now and frees it at destroy
    // This pipeline gives no audio output, so the prepare fails with -1 and leaves no stream
    // behind.
    EXPECT_EQ(ffp_prepare_async_l(ffp, "file:/nonexistent.mp4"), -1);
    EXPECT_EQ(ffp->aout, nullptr);
    EXPECT_EQ(ffp->is, nullptr);
}

}  // namespace
