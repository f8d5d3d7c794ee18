// The host bridge over a real VM and a recording host class: the message
// table, codec selection, application events as Bundles with their answers,
// the "androidio:" protocol, Base64, the pipeline's Surface rules and the
// address-detection texts.
#include <string.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "android/audio/android_audiotrack.h"
#include "android/bindings/z2b_classes.h"
#include "android/jni/ip_detect_jni.h"
#include "android/jni/sdl_jni.h"
#include "android/jni/vyxio_androidio.h"
#include "android/jni/vyxplayer_android.h"
#include "android/jni/vyxplayer_jni.h"
#include "android/mediacodec/sdl_amediacodec_java.h"
#include "android/pipeline/ffpipeline_android.h"
#include "android/video/android_vout.h"
#include "jvm_fixture.hpp"
#include "libavformat/application.h"
#include "log_capture.hpp"
#include "player/ff_ffmsg.h"
#include "player/ff_ffplay.h"
#include "player/ff_hooks.h"
#include "srt-source/aes_text.h"
#include "wait.hpp"

using morvu::test::eventually;
using morvu::test::JvmTest;
using morvu::test::LogCapture;
using morvu::test::StartJvm;
using morvu::test::Threw;

namespace {

// Fixture that drives the bridge against a host class whose static fields steer it (throw,
// handled, codec name, answers) and whose static lists record what it was given. These fields
// outlive a single test object, so SetUp resets them. host_ is borrowed from the bindings and is
// not released here; weak_ is owned.
class Bridge : public JvmTest {
public:
    // Public because RunLoop, a free function, polls it while the loop thread delivers.
    int EventCount() {
        jint n = env_->CallStaticIntMethod(host_, env_->GetStaticMethodID(host_, "eventCount", "()I"));
        EXPECT_FALSE(Threw(env_));
        return n;
    }

protected:
    void SetUp() override {
        env_ = StartJvm(28);
        ASSERT_NE(env_, nullptr);
        // This is the entry point a VM calls when it loads a library. It comes before host_ is
        // read, since host_ is taken from the class table that the bindings fill.
        ASSERT_EQ(JNI_OnLoad(SDL_JNI_GetJvm(), nullptr), JNI_VERSION_1_4);
        host_ = class_Z2BC_com_morvu_player_VezArazaPlayer.id;
        jclass object_class = env_->FindClass("java/lang/Object");
        jobject local = env_->NewObject(object_class, env_->GetMethodID(object_class, "<init>", "()V"));
        // A plain Object serves as the opaque that the callbacks carry. It is global because the
        // message loop uses it from another thread, where a local reference would not be valid.
        weak_ = env_->NewGlobalRef(local);
        env_->DeleteLocalRef(local);
        env_->DeleteLocalRef(object_class);
        CallHost("clearEvents");
        SetStatic("throwFromEvents", false);
        SetStatic("throwFromSelect", false);
        SetStatic("throwFromInvoke", false);
        SetStatic("handled", false);
        SetAnswers(nullptr);
    }
    void TearDown() override {
        env_->DeleteGlobalRef(weak_);
        JvmTest::TearDown();
    }

    void CallHost(const char *name) {
        env_->CallStaticVoidMethod(host_, env_->GetStaticMethodID(host_, name, "()V"));
        ASSERT_FALSE(Threw(env_));
    }
    void SetStatic(const char *field, bool v) {
        env_->SetStaticBooleanField(host_, env_->GetStaticFieldID(host_, field, "Z"), v);
    }
    // A null name stores null in the field, which makes the host answer without a codec. The Java
    // field keeps the string alive, so the local reference can go at once.
    void SetCodecName(const char *name) {
        jstring s = name ? env_->NewStringUTF(name) : nullptr;
        env_->SetStaticObjectField(host_, env_->GetStaticFieldID(host_, "codecName", "Ljava/lang/String;"), s);
        if (s)
            env_->DeleteLocalRef(s);
    }
    // Null takes the answers away. The static field holds the Bundle itself, so it stays usable
    // whether or not the caller keeps its local reference.
    void SetAnswers(jobject bundle) {
        env_->SetStaticObjectField(host_, env_->GetStaticFieldID(host_, "answers", "Landroid/os/Bundle;"), bundle);
    }

    std::vector<std::string> StringList(jobject list) {
        jclass list_class = env_->FindClass("java/util/List");
        jint n = env_->CallIntMethod(list, env_->GetMethodID(list_class, "size", "()I"));
        EXPECT_FALSE(Threw(env_));
        std::vector<std::string> out;
        for (jint i = 0; i < n; i++) {
            jobject o = env_->CallObjectMethod(list, env_->GetMethodID(list_class, "get", "(I)Ljava/lang/Object;"), i);
            EXPECT_FALSE(Threw(env_));
            jclass object_class = env_->FindClass("java/lang/Object");
            // toString makes this work for lists of strings and of boxed numbers alike: an Integer
            // 4096 becomes "4096".
            auto s = static_cast<jstring>(
                env_->CallObjectMethod(o, env_->GetMethodID(object_class, "toString", "()Ljava/lang/String;")));
            EXPECT_FALSE(Threw(env_));
            const char *c = env_->GetStringUTFChars(s, nullptr);
            out.emplace_back(c);
            env_->ReleaseStringUTFChars(s, c);
            // Every reference made in a round is released in it, so the length of the list does
            // not matter for the local reference table.
            env_->DeleteLocalRef(s);
            env_->DeleteLocalRef(object_class);
            env_->DeleteLocalRef(o);
        }
        env_->DeleteLocalRef(list_class);
        return out;
    }

    std::vector<std::string> Events() {
        jobject l = env_->GetStaticObjectField(host_, env_->GetStaticFieldID(host_, "events", "Ljava/util/List;"));
        auto out = StringList(l);
        env_->DeleteLocalRef(l);
        return out;
    }

    // The Bundles given to onNativeInvoke, as "key:Type=value" texts in key order.
    std::vector<std::string> Invoked() {
        jobject l = env_->GetStaticObjectField(host_, env_->GetStaticFieldID(host_, "invoked", "Ljava/util/List;"));
        jclass list_class = env_->FindClass("java/util/List");
        jclass bundle_class = env_->FindClass("android/os/Bundle");
        jint n = env_->CallIntMethod(l, env_->GetMethodID(list_class, "size", "()I"));
        EXPECT_FALSE(Threw(env_));
        std::vector<std::string> out;
        for (jint i = 0; i < n; i++) {
            jobject b = env_->CallObjectMethod(l, env_->GetMethodID(list_class, "get", "(I)Ljava/lang/Object;"), i);
            EXPECT_FALSE(Threw(env_));
            // The order of the keys is the one keySet returns, and the tests compare the joined
            // text, so a change in key order makes them fail just as a changed type does.
            jobject keys = env_->CallObjectMethod(b, env_->GetMethodID(bundle_class, "keySet", "()Ljava/util/Set;"));
            EXPECT_FALSE(Threw(env_));
            jclass set_class = env_->FindClass("java/util/Set");
            auto arr = static_cast<jobjectArray>(
                env_->CallObjectMethod(keys, env_->GetMethodID(set_class, "toArray", "()[Ljava/lang/Object;")));
            EXPECT_FALSE(Threw(env_));
            std::string text;
            for (jsize k = 0; k < env_->GetArrayLength(arr); k++) {
                auto key = static_cast<jstring>(env_->GetObjectArrayElement(arr, k));
                auto type = static_cast<jstring>(env_->CallObjectMethod(
                    b, env_->GetMethodID(bundle_class, "typeOf", "(Ljava/lang/String;)Ljava/lang/String;"), key));
                EXPECT_FALSE(Threw(env_));
                const char *kc = env_->GetStringUTFChars(key, nullptr);
                const char *tc = env_->GetStringUTFChars(type, nullptr);
                // Entries are joined by one space as key and type, for example "url:String
                // offset:Long"; the values are not read.
                text += std::string(text.empty() ? "" : " ") + kc + ":" + tc;
                env_->ReleaseStringUTFChars(key, kc);
                env_->ReleaseStringUTFChars(type, tc);
                env_->DeleteLocalRef(key);
                env_->DeleteLocalRef(type);
            }
            out.push_back(text);
            env_->DeleteLocalRef(arr);
            env_->DeleteLocalRef(set_class);
            env_->DeleteLocalRef(keys);
            env_->DeleteLocalRef(b);
        }
        env_->DeleteLocalRef(bundle_class);
        env_->DeleteLocalRef(list_class);
        env_->DeleteLocalRef(l);
        return out;
    }

    // A Bundle of answers: string entries when the value is not a number.
    jobject Answers(const std::vector<std::pair<std::string, std::string>> &kv) {
        jobject b = Z2BC_android_os_Bundle__Bundle__catchAll(env_);
        for (const auto &p : kv) {
            char *end = nullptr;
            long v = strtol(p.second.c_str(), &end, 10);
            // Only a text that strtol consumes to its end becomes an Integer: "7" is stored as 7,
            // while "7a" stays a string. The test for empty is needed because strtol stops at the
            // terminator of "" at once, which would otherwise pass as the number 0.
            if (!p.second.empty() && end && *end == '\0')
                Z2BC_android_os_Bundle__putInt__withCString__catchAll(env_, b, p.first.c_str(), (jint)v);
            else
                Z2BC_android_os_Bundle__putString__withCString__catchAll(env_, b, p.first.c_str(), p.second.c_str());
        }
        // A local reference that the caller releases, after SetAnswers has stored the Bundle or
        // replaced it.
        return b;
    }

    JNIEnv *env_ = nullptr;
    jclass host_ = nullptr;
    jobject weak_ = nullptr;
};

// --- The message table ------------------------------------------------------

struct Posted {
    // The numbers are the message and its two arguments, as put into the queue. A null text
    // selects the post without a payload; otherwise the payload is the text with its terminator.
    int what, a, b;
    const char *text;
};

// Runs the Android player's message loop over the messages until `expect`
// events arrived, then aborts the queue.
void RunLoop(Bridge *t, JNIEnv *env, jobject weak, const std::vector<Posted> &msgs, int expect) {
    VezArazaPlayer *mp = vyxmp_android_create(message_loop);
    EXPECT_NE(mp, nullptr);
    if (!mp)
        return;
    // A reference separate from the caller's, global so that the loop thread can use it. It stays
    // owned here and is deleted after that thread has ended.
    jobject own = weak ? env->NewGlobalRef(weak) : nullptr;
    vyxmp_set_weak_thiz(mp, own);
    MessageQueue *q = &mp->ffplayer->msg_queue;
    // Starting the queue posts a flush message, so each run with a weak this sees the event
    // "0,0,0,null" before those of its own messages.
    message_queue_start(q);
    for (const Posted &m : msgs) {
        if (m.text)
            message_queue_put_payload(q, m.what, m.a, m.b, m.text, strlen(m.text) + 1);
        else
            message_queue_put_ints(q, m.what, m.a, m.b);
    }
    SDL_Thread thread;
    // The loop thread gets its own reference to the player; the one from creation is dropped at
    // the end of this function.
    vyxmp_inc_ref(mp);
    EXPECT_NE(SDL_CreateThreadEx(&thread, message_loop, mp, "ff_msg_loop"), nullptr);
    // Waits on the number of recorded events rather than for a fixed time. Aborting before that
    // could end the loop while messages are still queued.
    EXPECT_TRUE(eventually([&] { return t->EventCount() >= expect; }));
    message_queue_abort(q);
    // Joining comes first: the SDL_Thread lives on this stack frame, and the loop may use the weak
    // this until it has returned.
    SDL_WaitThread(&thread, nullptr);
    // Cleared before the global reference is deleted, so the player does not hold a dead one.
    vyxmp_set_weak_thiz(mp, nullptr);
    if (own)
        env->DeleteGlobalRef(own);
    vyxmp_dec_ref_p(&mp);
}

TEST_F(Bridge, MessagesAreDeliveredByTheTableInOrder) {
    LogCapture log;
    // An event reads "what,arg1,arg2,text". Several messages share the info event 200, with their
    // own code moved to arg1 and the value to arg2: rotation 90 becomes "200,10001,90". Errors are
    // shaped the same way, so -5 arrives as "100,-10000,-5". Some values are dropped, such as the
    // 1000 of the seek. The rows without an event stand before the last one, which proves that the
    // loop went on after them.
    const struct {
        Posted msg;
        const char *event;  // null: not delivered
    } rows[] = {
        {{FFP_MSG_PREPARED, 0, 0, nullptr}, "1,0,0,null"},
        {{FFP_MSG_VIDEO_SIZE_CHANGED, 1280, 720, nullptr}, "5,1280,720,null"},
        {{FFP_MSG_ERROR, -5, 0, nullptr}, "100,-10000,-5,null"},
        {{FFP_MSG_SAR_CHANGED, 1, 2, nullptr}, "10001,1,2,null"},
        {{FFP_MSG_VIDEO_ROTATION_CHANGED, 90, 0, nullptr}, "200,10001,90,null"},
        {{FFP_MSG_VIDEO_RENDERING_START, 0, 0, nullptr}, "200,3,0,null"},
        {{FFP_MSG_AUDIO_RENDERING_START, 0, 0, nullptr}, "200,10002,0,null"},
        {{FFP_MSG_BUFFERING_START, 1, 0, nullptr}, "200,701,1,null"},
        {{FFP_MSG_BUFFERING_END, 1, 0, nullptr}, "200,702,1,null"},
        {{FFP_MSG_BUFFERING_PROGRESS, 1500, 40, nullptr}, "3,1500,40,null"},
        {{FFP_MSG_SEEK_COMPLETE, 1000, 0, nullptr}, "4,0,0,null"},
        {{FFP_MSG_SUBTITLE_TEXT, 0, 0, "first line"}, "99,0,0,first line"},
        {{FFP_MSG_SUBTITLE_TEXT, 0, 0, nullptr}, "99,0,0,null"},
        {{FFP_MSG_FRAME_IMAGE, 40, 1, "/tmp/40.png"}, "6,40,1,/tmp/40.png"},
        {{FFP_MSG_ACCURATE_SEEK_COMPLETE, 800, 0, nullptr}, "200,10100,800,null"},
        {{FFP_MSG_FIRST_VIDEO_PACKET_RECV, 0, 0, nullptr}, "200,10101,0,null"},
        {{FFP_MSG_FIRST_AUDIO_PACKET_RECV, 0, 0, nullptr}, "200,10102,0,null"},
        {{FFP_MSG_STATE_CHANGED, 3, 0, nullptr}, nullptr},
        {{503, 0, 0, nullptr}, nullptr},
        {{FFP_MSG_INPUT_EOF, 0, 0, nullptr}, nullptr},
        {{FFP_MSG_COMPLETED, 0, 0, nullptr}, "2,0,0,null"},
    };
    std::vector<Posted> msgs;
    std::vector<std::string> expected{"0,0,0,null"};  // the queue's start posts a flush
    for (const auto &r : rows) {
        msgs.push_back(r.msg);
        if (r.event)
            expected.emplace_back(r.event);
    }
    // 21 rows, of which 18 are delivered, plus the flush make 19 events to wait for.
    RunLoop(this, env_, weak_, msgs, (int)expected.size());
    EXPECT_EQ(Events(), expected);
    // Undelivered messages come in two kinds: numbers the table does not know, which are logged,
    // and known ones that are passed over without a line, such as 700.
    EXPECT_TRUE(log.contains("unknown FFP_MSG_xxx(1005)"));
    EXPECT_FALSE(log.contains("unknown FFP_MSG_xxx(700)"));
    EXPECT_TRUE(log.contains("message_loop exit"));
}

TEST_F(Bridge, AThrowingHandlerDoesNotStopTheLoopAndNoWeakThisDeliversNothing) {
    SetStatic("throwFromEvents", true);
    // Three events are expected: the flush and the two messages. The host records an event before
    // it throws, and the loop has to clear the exception each time, or the next JNI call would run
    // with it pending.
    RunLoop(this, env_, weak_, {{FFP_MSG_PREPARED, 0, 0, nullptr}, {FFP_MSG_COMPLETED, 0, 0, nullptr}}, 3);
    EXPECT_EQ(Events(), (std::vector<std::string>{"0,0,0,null", "1,0,0,null", "2,0,0,null"}));
    SetStatic("throwFromEvents", false);
    CallHost("clearEvents");
    // Without a weak this there is no Java object to address, so even the flush is not delivered.
    RunLoop(this, env_, nullptr, {{FFP_MSG_PREPARED, 0, 0, nullptr}}, 0);
    EXPECT_EQ(EventCount(), 0);
}

// --- Codec selection ----------------------------------------------------------

TEST_F(Bridge, CodecSelectionCopiesTheNameCutAndFailsOnAThrowOrNoName) {
    MediaCodecChoice mcc{};
    strcpy(mcc.mime_type, "video/avc");
    // 200 characters are cut to 127, which leaves the last place for the terminator.
    std::string long_name(200, 'c');
    SetCodecName(long_name.c_str());
    EXPECT_TRUE(mediacodec_select_callback(weak_, &mcc));
    EXPECT_EQ(std::string(mcc.codec_name), std::string(127, 'c'));

    memset(mcc.codec_name, 0, sizeof(mcc.codec_name));
    // A marker text shows below that a failed selection does not touch the name already in the
    // record.
    strcpy(mcc.codec_name, "kept");
    SetStatic("throwFromSelect", true);
    LogCapture log;
    EXPECT_FALSE(mediacodec_select_callback(weak_, &mcc));
    EXPECT_STREQ(mcc.codec_name, "kept");
    EXPECT_TRUE(log.contains("mediacodec_select_callback: onSelectCodec failed"));
    // The callback is native code called from native code, so it must clear the Java exception
    // itself; no return to Java would deliver it.
    EXPECT_FALSE(Threw(env_));
    SetStatic("throwFromSelect", false);
    // A null answer counts as failure just like a throw, but there is no exception to clear.
    SetCodecName(nullptr);
    EXPECT_FALSE(mediacodec_select_callback(weak_, &mcc));
    EXPECT_STREQ(mcc.codec_name, "kept");
}

// --- Application events -------------------------------------------------------

TEST_F(Bridge, EachKnownEventBecomesABundleOfItsKeysAndTypes) {
    AVAppHttpRecord http{};
    strcpy(http.url, "http://127.0.0.1/a");
    http.http_code = 200;
    http.filesize = -1;
    AVAppTcpAddressRecord address{0, 2, "127.0.0.1", 80};
    AVAppIoTrafficRecord traffic{};
    traffic.bytes = 100;
    AVAppDnsQueryRecord dns{};
    dns.type = 2;
    strcpy(dns.host, "localhost");
    char keyframe[AVAPP_KEYFRAME_TEXT_SIZE] = "sender text";
    int32_t rtmp = 1;
    AVAppTcpRecord tcp{};
    strcpy(tcp.ip, "127.0.0.1");
    // The event id, not the record type, decides the keys: the same http record gives a Long
    // offset and a file_size for DID_HTTP_OPEN, but an event_type and an Integer offset for
    // 0x12101. Not every record is a struct; the keyframe event takes bare text and the RTMP event
    // a 32-bit integer.
    const struct {
        int id;
        void *record;
        const char *keys;
    } rows[] = {
        {AVAPP_EVENT_DID_HTTP_OPEN, &http, "url:String offset:Long error:Integer http_code:Integer file_size:Long"},
        {AVAPP_EVENT_WILL_HTTP_SEEK, &http, "url:String offset:Long error:Integer http_code:Integer file_size:Long"},
        {FFP_EVENT_TCP_CONNECTED_ADDRESS, &address, "ip:String family:Integer port:Integer error:Integer"},
        {0x12101, &http, "url:String event_type:Integer offset:Integer error:Integer http_code:Integer"},
        {AVAPP_EVENT_IO_TRAFFIC, &traffic, "event_type:Integer bytes:Integer"},
        {FFP_EVENT_DNS_DID_QUERY, &dns, "event_type:Integer error:Integer family:Integer hostname:String ip:String"},
        {FFP_EVENT_KEYFRAME_TEXT, keyframe, "info:String"},
        {FFP_EVENT_RTMP_FIRST_VIDEO, &rtmp, "event_type:Integer"},
        {AVAPP_CTRL_WILL_TCP_OPEN, &tcp, "error:Integer family:Integer ip:String port:Integer fd:Integer"},
    };
    std::vector<std::string> expected;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.id);
        // Size 0 is accepted, so these events do not rely on the size argument; the record passed
        // must really be of the type that belongs to the id. Without answers and without a throw
        // the result is 0.
        EXPECT_EQ(inject_callback(weak_, r.id, r.record, 0), 0);
        expected.emplace_back(r.keys);
    }
    EXPECT_EQ(Invoked(), expected);
}

TEST_F(Bridge, EventsWithoutACaseOrWithoutAnOpaqueCallNoJava) {
    AVAppHttpRecord http{};
    char record[AVAPP_SRT_STATISTIC_SIZE] = {};
    // An id without a case is turned away with -1 before any Bundle is made, which the empty list
    // below confirms.
    for (int id : {5, 6, 7, 8, 10, 0x11000, 0x11001, 0x12205})
        EXPECT_EQ(inject_callback(weak_, id, record, sizeof(record)), -1) << id;
    // These calls stop at the null opaque and also return -1, so the result does not tell the two
    // reasons apart.
    for (int id : {1, 2, 0x12204, 0x20001})
        EXPECT_EQ(inject_callback(nullptr, id, &http, sizeof(http)), -1) << id;
    EXPECT_TRUE(Invoked().empty());
}

TEST_F(Bridge, AnswersAreCopiedBack) {
    // A query: the answer text is cut at 1023 bytes.
    std::string long_text(2000, 'q');
    // Answers stores "1" and "7" as Integers and the long text as a string, matching the types the
    // query reads back.
    jobject answers = Answers({{"result", "1"}, {"result_int1", "7"}, {"result_data", long_text}});
    SetAnswers(answers);
    AVAppQueryRecord query{};
    query.query_type = AVAPP_QUERY_DNS;
    strcpy(query.query_arg, "host");
    EXPECT_EQ(inject_callback(weak_, FFP_EVENT_QUERY_DNS, &query, sizeof(query)), 0);
    EXPECT_EQ(query.answered, 1);
    EXPECT_EQ(query.answer_int1, 7);
    // The Bundle has no second integer, and the field reads 0.
    EXPECT_EQ(query.answer_int2, 0);
    // The text of 2000 characters is cut, with the byte after the 1023rd left for the terminator.
    EXPECT_EQ(std::string(query.answer_arg), std::string(1023, 'q'));
    SetAnswers(nullptr);
    env_->DeleteLocalRef(answers);

    // I/O control handled without a "url": the URL stays.
    SetStatic("handled", true);
    AVAppIoControlRecord io{};
    strcpy(io.url, "http://127.0.0.1/seg1.ts");
    EXPECT_EQ(inject_callback(weak_, 0x20003, &io, sizeof(io)), 0);
    EXPECT_EQ(io.is_handled, 1);
    EXPECT_STREQ(io.url, "http://127.0.0.1/seg1.ts");
    // With a "url" answer it is replaced.
    answers = Answers({{"url", "http://127.0.0.1/other.ts"}});
    SetAnswers(answers);
    EXPECT_EQ(inject_callback(weak_, 0x20005, &io, sizeof(io)), 0);
    EXPECT_STREQ(io.url, "http://127.0.0.1/other.ts");
    SetAnswers(nullptr);
    env_->DeleteLocalRef(answers);

    // A throwing TCP will-open handler stops the connection; HTTP likewise.
    SetStatic("throwFromInvoke", true);
    // The kind of event decides what a throw means. Those that ask the host for leave or for an
    // answer return -1, while a pure notification such as the traffic event ignores it and returns
    // 0. In both cases nothing stays pending.
    AVAppTcpRecord tcp{};
    EXPECT_EQ(inject_callback(weak_, AVAPP_CTRL_WILL_TCP_OPEN, &tcp, sizeof(tcp)), -1);
    AVAppHttpRecord http{};
    EXPECT_EQ(inject_callback(weak_, AVAPP_EVENT_WILL_HTTP_OPEN, &http, sizeof(http)), -1);
    EXPECT_EQ(inject_callback(weak_, 0x20007, &io, sizeof(io)), -1);
    // Events without an answer clear the throw and succeed.
    AVAppIoTrafficRecord traffic{};
    traffic.bytes = 1;
    EXPECT_EQ(inject_callback(weak_, AVAPP_EVENT_IO_TRAFFIC, &traffic, sizeof(traffic)), 0);
    EXPECT_FALSE(Threw(env_));
}

// --- androidio and Base64 -------------------------------------------------------

class AndroidIO : public Bridge {
protected:
    void SetUp() override {
        Bridge::SetUp();
        jclass c = env_->FindClass("com/morvu/test/ScriptedIO");
        ASSERT_NE(c, nullptr);
        // The protocol is handed only the number of this reference, so it has to be a global one
        // that lives until TearDown.
        io_ = env_->NewGlobalRef(env_->NewObject(c, env_->GetMethodID(c, "<init>", "()V")));
        io_class_ = c;
        // The test takes the place of the URL layer here: it provides the zeroed private memory
        // that the protocol keeps its state in between open, read, seek and close.
        h_.priv_data = priv_;
        memset(priv_, 0, sizeof(priv_));
        // Dictionary options are strings, so the Java object travels as its reference value
        // printed in decimal, which the open call turns back into a reference.
        snprintf(ref_, sizeof(ref_), "%ld", (long)(intptr_t)io_);
    }
    void TearDown() override {
        env_->DeleteGlobalRef(io_);
        env_->DeleteLocalRef(io_class_);
        vyx_av_dict_free(&opts_);
        Bridge::TearDown();
    }
    // Sets what the next reads return, one count for each read in order, or makes reading throw
    // instead. The counts are taken as they are, so a test can also script lengths that a correct
    // source would not return.
    void Script(std::vector<int> counts, bool throws = false) {
        jintArray a = env_->NewIntArray((jsize)counts.size());
        env_->SetIntArrayRegion(a, 0, (jsize)counts.size(), counts.data());
        env_->SetObjectField(io_, env_->GetFieldID(io_class_, "counts", "[I"), a);
        env_->SetBooleanField(io_, env_->GetFieldID(io_class_, "throwOnRead", "Z"), throws);
        env_->DeleteLocalRef(a);
    }
    std::vector<std::string> Capacities() {
        jobject l = env_->GetObjectField(io_, env_->GetFieldID(io_class_, "capacities", "Ljava/util/List;"));
        auto out = StringList(l);
        env_->DeleteLocalRef(l);
        return out;
    }
    std::vector<std::string> Calls() {
        jobject l = env_->GetObjectField(io_, env_->GetFieldID(io_class_, "calls", "Ljava/util/List;"));
        auto out = StringList(l);
        env_->DeleteLocalRef(l);
        return out;
    }
    int Open(const char *value) {
        // Drops the options of an earlier call, so opening with null really has no callback entry
        // even if the previous open had one.
        vyx_av_dict_free(&opts_);
        if (value)
            vyx_av_dict_set(&opts_, "androidio-inject-callback", value, 0);
        return vyxio_androidio_open(&h_, "androidio:file:///x", 0, &opts_);
    }

    jobject io_ = nullptr;
    jclass io_class_ = nullptr;
    VyxURLContext h_{};
    // Must be at least priv_data_size bytes, which the open test pins to 32, and aligned for the
    // pointers and 64-bit values a private context may hold.
    alignas(8) unsigned char priv_[32];
    // Room for any 64-bit value in decimal: at most 20 characters with the sign, plus the
    // terminator.
    char ref_[32];
    VyxAVDictionary *opts_ = nullptr;
};

TEST_F(AndroidIO, OpenNeedsTheObjectReference) {
    // An absent option and a zero reference fail differently: -1 for the first, EINVAL for the
    // second, whose text is there but names no object.
    EXPECT_EQ(Open(nullptr), -1);
    EXPECT_EQ(Open("0"), AVERROR(EINVAL));
    // After failed opens there is no Java object to read from, so the read is refused before the
    // null buffer matters.
    EXPECT_EQ(vyxio_androidio_read(&h_, nullptr, 10), AVERROR(EINVAL));
    EXPECT_EQ(Open(ref_), 0);
    EXPECT_EQ(vyxio_androidio_seek(&h_, 100, 0), 100);
    EXPECT_EQ(vyxio_androidio_close(&h_), 0);
    // The Java side gets the address without the "androidio:" prefix. The calls of the failed
    // attempts do not appear, so those never reached the object.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"open file:///x", "seek 100 0", "close"}));
    EXPECT_EQ(std::string(vyxio_androidio_protocol.name), "vyxioandroidio");
    EXPECT_EQ(vyxio_androidio_protocol.priv_data_size, 32);
}

TEST_F(AndroidIO, ReadsReuseTheArrayAndTrustNoCountAboveTheSize) {
    ASSERT_EQ(Open(ref_), 0);
    std::vector<unsigned char> buf(10000, 0xee);
    // Six reads use the first six counts. A positive count up to the requested size is returned as
    // it is, -1 becomes AVERROR_EOF and 0 becomes EAGAIN.
    Script({4096, 1000, 10000, -1, 0, 20, 5});
    EXPECT_EQ(vyxio_androidio_read(&h_, buf.data(), 4096), 4096);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(vyxio_androidio_read(&h_, buf.data(), 1000), 1000);
    EXPECT_EQ(vyxio_androidio_read(&h_, buf.data(), 10000), 10000);
    EXPECT_EQ(vyxio_androidio_read(&h_, buf.data(), 100), AVERROR_EOF);
    EXPECT_EQ(vyxio_androidio_read(&h_, buf.data(), 100), AVERROR(EAGAIN));
    // Earlier reads have overwritten the filler; it is restored so that the next check can show
    // that no byte was copied.
    std::fill(buf.begin(), buf.end(), 0xee);
    // A count above the requested size would make the copy run past the caller's buffer, so it is
    // an error and not cut to 10.
    EXPECT_EQ(vyxio_androidio_read(&h_, buf.data(), 10), AVERROR(EIO));  // 20 answered for 10
    EXPECT_EQ(buf[0], 0xee) << "nothing copied";
    // The Java array grows and does not shrink: it is made for 4096, kept for 1000, replaced for
    // 10000 and then reused for the reads of 100 and 10. Its capacity can exceed the request, so
    // the requested size has to be passed along with it.
    EXPECT_EQ(Capacities(), (std::vector<std::string>{"4096", "4096", "10000", "10000", "10000", "10000"}));
    Script({}, true);
    // A Java exception while reading turns into EIO for the caller and is cleared.
    EXPECT_EQ(vyxio_androidio_read(&h_, buf.data(), 10), AVERROR(EIO));
    EXPECT_FALSE(Threw(env_));
    EXPECT_EQ(vyxio_androidio_close(&h_), 0);
}

TEST_F(Bridge, Base64OfJavaBytes) {
    jclass api = env_->FindClass("com/morvu/player/ffmpeg/FFmpegApi");
    ASSERT_NE(api, nullptr);
    // Looked up and called through the Java class, so this also checks that the native method is
    // registered under this name and signature.
    jmethodID encode = env_->GetStaticMethodID(api, "av_base64_encode", "([B)Ljava/lang/String;");
    const struct {
        const char *in;
        const char *out;
    } rows[] = {{"", nullptr}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"hello world", "aGVsbG8gd29ybGQ="}};
    for (const auto &r : rows) {
        jsize n = (jsize)strlen(r.in);
        jbyteArray a = env_->NewByteArray(n);
        env_->SetByteArrayRegion(a, 0, n, reinterpret_cast<const jbyte *>(r.in));
        auto s = static_cast<jstring>(env_->CallStaticObjectMethod(api, encode, a));
        ASSERT_FALSE(Threw(env_));
        // Empty input gives null, not an empty string, so Java callers have to expect null for it.
        if (!r.out) {
            EXPECT_EQ(s, nullptr);
        } else {
            ASSERT_NE(s, nullptr);
            const char *c = env_->GetStringUTFChars(s, nullptr);
            EXPECT_STREQ(c, r.out);
            env_->ReleaseStringUTFChars(s, c);
            env_->DeleteLocalRef(s);
        }
        env_->DeleteLocalRef(a);
    }
    // A null array gives null as well and raises no exception.
    EXPECT_EQ(env_->CallStaticObjectMethod(api, encode, nullptr), nullptr);
    EXPECT_FALSE(Threw(env_));
    env_->DeleteLocalRef(api);
}

// --- Pipeline ------------------------------------------------------------------------

TEST_F(Bridge, SurfaceChangesSetTheReconfigureFlagOnlyForANewObject) {
    FFPlayer *ffp = ffp_create();
    FFPipeline *p = ffpipeline_create_from_android(ffp);
    ASSERT_NE(p, nullptr);
    jclass surface_class = env_->FindClass("android/view/Surface");
    jobject local = env_->NewObject(surface_class, env_->GetMethodID(surface_class, "<init>", "()V"));
    // a and local are different references to one Surface. Comparing the pointer values would take
    // them for two objects; the pipeline has to ask IsSameObject.
    jobject a = env_->NewGlobalRef(local);
    EXPECT_EQ(ffpipeline_set_surface(env_, p, a), 0);
    EXPECT_TRUE(ffpipeline_is_surface_need_reconfigure_l(p));
    // set_surface only raises the flag; clearing it is up to the code that has dealt with the
    // change. Here the test does it.
    ffpipeline_set_surface_need_reconfigure_l(p, false);
    EXPECT_EQ(ffpipeline_set_surface(env_, p, a), 0);      // the same reference
    EXPECT_EQ(ffpipeline_set_surface(env_, p, local), 0);  // another reference to it
    EXPECT_FALSE(ffpipeline_is_surface_need_reconfigure_l(p));
    // The getter returns a new global reference on each call, which the caller has to delete.
    jobject held = ffpipeline_get_surface_as_global_ref(env_, p);
    EXPECT_TRUE(env_->IsSameObject(held, a));
    env_->DeleteGlobalRef(held);
    // Going from a Surface to none is a change too and raises the flag; the getter then returns
    // null.
    EXPECT_EQ(ffpipeline_set_surface(env_, p, nullptr), 0);
    EXPECT_TRUE(ffpipeline_is_surface_need_reconfigure_l(p));
    EXPECT_EQ(ffpipeline_get_surface_as_global_ref(env_, p), nullptr);

    // A new Surface clears the video output's codec (its buffers drew into
    // the old one); the same Surface keeps it.
    SDL_Vout *vout = SDL_VoutAndroid_CreateForANativeWindow();
    ASSERT_NE(vout, nullptr);
    ffpipeline_set_vout(p, vout);
    SDL_AMediaCodec *dummy = SDL_AMediaCodecDummy_create();
    // The video output takes a reference of its own, next to the one the test holds from creation.
    SDL_VoutAndroid_setAMediaCodec(vout, dummy);
    EXPECT_EQ(ffpipeline_set_surface(env_, p, nullptr), 0);  // unchanged
    EXPECT_EQ(SDL_VoutAndroid_peekAMediaCodec(vout), dummy);
    EXPECT_EQ(ffpipeline_set_surface(env_, p, a), 0);
    EXPECT_EQ(SDL_VoutAndroid_peekAMediaCodec(vout), nullptr);
    // Clearing the codec gave back the output's reference, so only the test's is left and the next
    // line frees it.
    EXPECT_EQ(dummy->ref_count, 1);
    SDL_AMediaCodec_decreaseReferenceP(&dummy);
    // The output is detached before it is freed, so the pipeline keeps no pointer to it. The
    // change of Surface that follows then has to work without an output.
    ffpipeline_set_vout(p, nullptr);
    SDL_VoutFreeP(&vout);
    EXPECT_EQ(ffpipeline_set_surface(env_, p, nullptr), 0);

    // The buffer node draws no Surface: no flag.
    ffpipeline_set_surface_need_reconfigure_l(p, false);
    ffp->mediacodec_avc = 2;
    EXPECT_EQ(ffpipeline_set_surface(env_, p, a), 0);
    EXPECT_FALSE(ffpipeline_is_surface_need_reconfigure_l(p));

    // Another pipeline class is refused.
    LogCapture log;
    // This pipeline shares the interface but not the Android data behind it, so the call must
    // recognise the class before touching that data. A null pipeline is turned away in the same
    // manner, with -1 and a log line.
    FFPipeline *other = ffpipeline_create_from_ffplay(ffp);
    EXPECT_EQ(ffpipeline_set_surface(env_, other, a), -1);
    EXPECT_TRUE(log.contains("ffpipeline_ffplay.ffpipeline_set_surface: unsupported method"));
    EXPECT_EQ(ffpipeline_set_surface(env_, nullptr, a), -1);
    EXPECT_TRUE(log.contains("invalid pipeline"));
    MediaCodecChoice mcc{};
    EXPECT_FALSE(ffpipeline_select_mediacodec_l(p, &mcc));  // no callback
    // Both pipelines were created from ffp, so they are freed before it; the test's own Surface
    // references go last.
    ffpipeline_free_p(&other);
    ffpipeline_free_p(&p);
    ffp_destroy_p(&ffp);
    env_->DeleteGlobalRef(a);
    env_->DeleteLocalRef(local);
    env_->DeleteLocalRef(surface_class);
}

TEST_F(Bridge, VolumeSetBeforeTheOutputOpensIsKeptForIt) {
    FFPlayer *ffp = ffp_create();
    FFPipeline *p = ffpipeline_create_from_android(ffp);
    // No output exists yet, so the volume can only be stored in the pipeline, from where opening
    // the output picks it up.
    ffpipeline_set_volume(p, 0.3f, 0.6f);
    SDL_Aout *aout = ffpipeline_open_audio_output(p, ffp);
    ASSERT_NE(aout, nullptr);
    EXPECT_TRUE(SDL_AoutAndroid_IsObjectOfAudioTrack(aout));
    // Released in reverse order of creation: output, pipeline, player.
    SDL_AoutFreeP(&aout);
    ffpipeline_free_p(&p);
    ffp_destroy_p(&ffp);
}

// --- Address detection texts ---------------------------------------------------------

TEST(IpDetectText, HostListsAreParsedByCommas) {
    // A host counts only once a comma follows it, so c.example in the first row is dropped. A lone
    // comma yields one empty host. Names must fit the 20-byte field with a terminator: 19
    // characters are kept, while the 21-character name is skipped and parsing goes on with the
    // next one.
    const struct {
        const char *list;
        std::vector<std::string> hosts;
    } rows[] = {
        {"a.example,b.example,c.example", {"a.example", "b.example"}},
        {"10.0.0.1,10.0.0.2,", {"10.0.0.1", "10.0.0.2"}},
        {"", {}},
        {",", {""}},
        {"a-host-name-of-twenty,short,", {"short"}},
        {"nineteen-characters,", {"nineteen-characters"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.list);
        IpQualityRecord rec[IP_DETECT_MAX_RECORDS] = {};
        int n = ip_detect_parse_hosts(r.list, rec, IP_DETECT_MAX_RECORDS);
        std::vector<std::string> got;
        for (int i = 0; i < n; i++)
            got.emplace_back(rec[i].host);
        EXPECT_EQ(got, r.hosts);
    }
    std::string many;
    for (int i = 0; i < 25; i++)
        many += "h" + std::to_string(i) + ",";
    IpQualityRecord rec[IP_DETECT_MAX_RECORDS] = {};
    // 25 hosts are offered, but parsing stops when the array is full: h0 to h19 are kept and the
    // rest is ignored.
    EXPECT_EQ(ip_detect_parse_hosts(many.c_str(), rec, IP_DETECT_MAX_RECORDS), 20);
    EXPECT_STREQ(rec[19].host, "h19");
}

TEST(IpDetectText, ResultListsAreCommaHostColonScoreAndCutToTheirBuffer) {
    IpQualityRecord rec[IP_DETECT_MAX_RECORDS] = {};
    strcpy(rec[0].host, "10.0.0.2");
    rec[0].score = 12;
    strcpy(rec[1].host, "10.0.0.1");
    rec[1].score = -1;
    // All 20 bytes of the field are used, so the writer has to stop at the field size and not look
    // for a terminator; otherwise it would read on into the rest of the record.
    memcpy(rec[2].host, "exactly-twenty-chars", 20);  // no terminator in the field
    rec[2].score = 3;
    char out[IP_DETECT_RESULT_BOUND];
    ip_detect_result_text(rec, 3, out, sizeof(out));
    EXPECT_STREQ(out, ",10.0.0.2:12,10.0.0.1:-1,exactly-twenty-chars:3");
    // Zero records still write a terminator, which replaces the text of the call before.
    ip_detect_result_text(rec, 0, out, sizeof(out));
    EXPECT_STREQ(out, "");
    char small[10];
    ip_detect_result_text(rec, 3, small, sizeof(small));
    EXPECT_STREQ(small, ",10.0.0.2");
}

TEST_F(Bridge, DetectionNativesFindNothingStored) {
    EXPECT_EQ(VezArazaPlayer_getIpNum(env_, nullptr), 0);
    EXPECT_EQ(VezArazaPlayer_getBestIP(env_, nullptr), nullptr);
    EXPECT_EQ(VezArazaPlayer_getIpByIndex(env_, nullptr, 25), nullptr);
    EXPECT_EQ(VezArazaPlayer_getDetectVer(env_, nullptr), 0);
    VezArazaPlayer_setBestIp(env_, nullptr, nullptr);
    // A bad cipher and a short list are empty lists; the answer is the cipher of "".
    char *empty = AES_128_ECB_PKCS5Padding_Encrypt("", MORVU_TEST_ZANDEL_KEY);
    ASSERT_NE(empty, nullptr);
    // The cast gives the null the same type as the literals, which the loop's initializer list
    // needs. The null entry is passed on as a null jstring.
    for (const char *list : {"not base64 at all!!", "short", static_cast<const char *>(nullptr)}) {
        jstring in = list ? env_->NewStringUTF(list) : nullptr;
        auto out = static_cast<jstring>(VezArazaPlayer_ipDetect(env_, nullptr, in, 0, 1000, 1, 600, 1, 0, 0));
        ASSERT_NE(out, nullptr);
        const char *c2 = env_->GetStringUTFChars(out, nullptr);
        EXPECT_STREQ(c2, empty);
        env_->ReleaseStringUTFChars(out, c2);
        env_->DeleteLocalRef(out);
        if (in)
            env_->DeleteLocalRef(in);
    }
    free(empty);
    // A good cipher is parsed (the lines show the hosts) before the detector is asked;
    // the detector probes them for real, so they are loopback addresses.
    LogCapture log;
    // The last address has no comma after it and is dropped by the parser. That leaves two
    // loopback hosts to probe, and the log must not show 10.0.0.3.
    char *cipher = AES_128_ECB_PKCS5Padding_Encrypt("127.0.0.1,127.0.0.2,10.0.0.3", MORVU_TEST_ZANDEL_KEY);
    jstring in = env_->NewStringUTF(cipher);
    jobject out = VezArazaPlayer_ipDetect(env_, nullptr, in, 0, 1000, 2, 600, 1, 0, 0);
    EXPECT_NE(out, nullptr);
    // The index counts from 0, so the second host is logged as 1.
    EXPECT_TRUE(log.contains("DetectIp ip index:1 ip:127.0.0.2"));
    EXPECT_FALSE(log.contains("ip:10.0.0.3"));
    // num is the number of parsed hosts; 1000, 2 and 600 are the arguments of the call above,
    // logged here as interval, times and frequency.
    EXPECT_TRUE(log.contains("DetectIp num:2  interval:1000  times:2 frequency:600"));
    env_->DeleteLocalRef(out);
    env_->DeleteLocalRef(in);
    free(cipher);
    EXPECT_FALSE(Threw(env_));
}

}  // namespace
