// The Java bindings on a real VM with the platform stand-ins: loading,
// the call-wrapper variants, the string maker and the hand-written calls.
#include <string.h>

#include <string>
#include <vector>

#include "android/bindings/z2b_classes.h"
#include "android/bindings/z2b_extras.h"
#include "jvm_fixture.hpp"
#include "log_capture.hpp"

namespace {

using morvu::test::CallStaticVoid;
using morvu::test::JvmTest;
using morvu::test::LogCapture;
using morvu::test::StartJvm;

using Bindings = JvmTest;

// Starts the VM at the given API level and loads the bindings into it. A failed load is recorded
// with EXPECT, since a gtest ASSERT cannot be used in a function that returns a value, and env is
// still returned; callers therefore check only for null.
JNIEnv *LoadedAt(int level)
{
    JNIEnv *env = StartJvm(level);
    if (env) {
        EXPECT_EQ(Z2B_LoadAll__catchAll(env), 0);
    }
    return env;
}

std::u16string java_units(JNIEnv *env, jstring s)
{
    // Copies the raw UTF-16 units by explicit length, so a U+0000 inside the string survives.
    // GetStringUTFChars would not do here: it returns modified UTF-8 and would hide how a
    // character was split into surrogates. The string must not be null.
    const jchar *chars = env->GetStringChars(s, nullptr);
    std::u16string out(reinterpret_cast<const char16_t *>(chars), env->GetStringLength(s));
    env->ReleaseStringChars(s, chars);
    return out;
}

TEST_F(Bindings, LoadingTwiceLooksNothingUp) {
    JNIEnv *env = StartJvm(28);
    ASSERT_NE(env, nullptr);
    ASSERT_EQ(Z2B_LoadAll__catchAll(env), 0);
    // Keep the values of the first load. The second load has to leave these very pointers in
    // place, because code that has already read them goes on using them.
    const jclass audio_track = class_Z2BC_android_media_AudioTrack.id;
    const jmethodID play = class_Z2BC_android_media_AudioTrack.method_play;
    ASSERT_NE(audio_track, nullptr);
    ASSERT_NE(class_Z2BC_android_media_AudioTrack.method_getPlaybackParams, nullptr);

    // Created after the first load, so only log lines of the second one are searched.
    LogCapture log;
    EXPECT_EQ(Z2B_LoadAll__catchAll(env), 0);
    EXPECT_FALSE(log.contains("Z2BLoader"));
    EXPECT_FALSE(log.contains("failed"));
    EXPECT_EQ(class_Z2BC_android_media_AudioTrack.id, audio_track);
    EXPECT_EQ(class_Z2BC_android_media_AudioTrack.method_play, play);
}

// The size counts the terminator: "hello" needs 6 bytes, so size 5 gives "hell" and size 1 gives
// the empty text. A cut never falls inside a UTF-8 character: with size 3 there is room for "h"
// and one byte of the two-byte é, so only "h" is written.
TEST_F(Bindings, AsCBufferTruncatesAtTheBufferSize) {
    JNIEnv *env = LoadedAt(28);
    ASSERT_NE(env, nullptr);
    jobject bundle = Z2BC_android_os_Bundle__Bundle__asGlobalRef__catchAll(env);
    ASSERT_NE(bundle, nullptr);
    Z2BC_android_os_Bundle__putString__withCString__catchAll(env, bundle, "k", "hello");
    Z2BC_android_os_Bundle__putString__withCString__catchAll(env, bundle, "wide", "h\xC3\xA9llo");

    struct Case {
        const char *key;
        int size;
        const char *expect;
    } cases[] = {
        {"k", 1, ""},      {"k", 2, "h"},          {"k", 5, "hell"},       {"k", 6, "hello"},
        {"k", 64, "hello"}, {"wide", 2, "h"},      {"wide", 3, "h"},       // é is not split
        {"wide", 4, "h\xC3\xA9"},                 {"wide", 7, "h\xC3\xA9llo"},
    };
    for (const Case &c : cases) {
        char buf[64];
        // The filler makes any write beyond c.size visible in the check of buf[c.size] below.
        memset(buf, 'x', sizeof(buf));
        const char *got = Z2BC_android_os_Bundle__getString__withCString__asCBuffer__catchAll(env, bundle, c.key,
                                                                                              buf, c.size);
        ASSERT_EQ(got, buf) << c.key << " " << c.size;
        EXPECT_STREQ(buf, c.expect) << c.key << " " << c.size;
        // Size 64 is the whole array, so buf[64] would lie outside it; that case has no guard byte
        // to look at.
        if (c.size < (int)sizeof(buf)) {
            EXPECT_EQ(buf[c.size], 'x') << "wrote past the buffer";
        }
    }
    // An absent key (null result) and unusable buffers leave the buffer as it was.
    char buf[8] = "keep";
    EXPECT_EQ(Z2BC_android_os_Bundle__getString__withCString__asCBuffer(env, bundle, "none", buf, 8), nullptr);
    EXPECT_STREQ(buf, "keep");
    // Size 0 has no room even for a terminator, so the wrapper returns null instead of an empty
    // text. A caller can tell "nothing written" from "empty string" by the result alone.
    EXPECT_EQ(Z2BC_android_os_Bundle__getString__withCString__asCBuffer__catchAll(env, bundle, "k", buf, 0),
              nullptr);
    EXPECT_EQ(Z2BC_android_os_Bundle__getString__withCString__asCBuffer__catchAll(env, bundle, "k", nullptr, 8),
              nullptr);
    EXPECT_STREQ(buf, "keep");
    EXPECT_FALSE(env->ExceptionCheck());
    env->DeleteGlobalRef(bundle);
}

TEST_F(Bindings, BundleIsATypedMap) {
    JNIEnv *env = LoadedAt(28);
    ASSERT_NE(env, nullptr);
    jobject bundle = Z2BC_android_os_Bundle__Bundle__asGlobalRef__catchAll(env);
    ASSERT_NE(bundle, nullptr);
    Z2BC_android_os_Bundle__putInt__withCString__catchAll(env, bundle, "n", 5);
    // 1LL << 40 has zeros in its low 32 bits, so a value squeezed through a 32-bit int on the way
    // would come back as 0.
    Z2BC_android_os_Bundle__putLong__withCString__catchAll(env, bundle, "big", 1LL << 40);
    Z2BC_android_os_Bundle__putString__withCString__catchAll(env, bundle, "s", "text");
    EXPECT_EQ(Z2BC_android_os_Bundle__getInt__withCString__catchAll(env, bundle, "n", 9), 5);
    EXPECT_EQ(Z2BC_android_os_Bundle__getInt__withCString__catchAll(env, bundle, "s", 9), 9);   // mistyped
    EXPECT_EQ(Z2BC_android_os_Bundle__getInt__withCString__catchAll(env, bundle, "none", 9), 9);
    EXPECT_EQ(Z2BC_android_os_Bundle__getLong__withCString__catchAll(env, bundle, "big"), 1LL << 40);
    // The entry holds an Integer 5 and is not widened to a long. This getter takes no default, so
    // a type mismatch reads as 0, the same as a stored 0.
    EXPECT_EQ(Z2BC_android_os_Bundle__getLong__withCString__catchAll(env, bundle, "n"), 0);
    char buf[16] = "keep";
    // An entry of another type acts like an absent key: null result, buffer untouched.
    EXPECT_EQ(Z2BC_android_os_Bundle__getString__withCString__asCBuffer__catchAll(env, bundle, "n", buf, 16),
              nullptr);
    EXPECT_STREQ(buf, "keep");
    EXPECT_FALSE(env->ExceptionCheck());
    env->DeleteGlobalRef(bundle);
}

TEST_F(Bindings, CatchAllLeavesNothingPendingThrowAnyKeepsIt) {
    JNIEnv *env = LoadedAt(28);
    ASSERT_NE(env, nullptr);
    jobject format = Z2BC_android_media_MediaFormat__MediaFormat__asGlobalRef__catchAll(env);
    ASSERT_NE(format, nullptr);

    // getInteger of an absent key throws in the stand-in, as on the platform.
    EXPECT_EQ(Z2BC_android_media_MediaFormat__getInteger__withCString__catchAll(env, format, "absent"), 0);
    EXPECT_FALSE(env->ExceptionCheck());
    // The plain wrapper also returns 0, so its result cannot tell a failure from a stored 0; the
    // caller has to ask ExceptionCheck.
    EXPECT_EQ(Z2BC_android_media_MediaFormat__getInteger__withCString(env, format, "absent"), 0);
    EXPECT_TRUE(env->ExceptionCheck());
    // Must come before the next binding call: with an exception pending, JNI allows only a few
    // functions, mainly those that inspect or clear it and release references.
    env->ExceptionClear();

    Z2BC_android_media_MediaFormat__setInteger__withCString(env, format, "width", 640);
    EXPECT_EQ(Z2BC_android_media_MediaFormat__getInteger__withCString(env, format, "width"), 640);
    EXPECT_FALSE(env->ExceptionCheck());

    // A text that makes no Java string: the member is not called.
    EXPECT_EQ(Z2BC_android_media_MediaFormat__getInteger__withCString__catchAll(env, format, nullptr), 0);
    EXPECT_FALSE(env->ExceptionCheck());

    // A throwing static call through the plain wrapper stays pending; catchAll clears it.
    CallStaticVoid(env, "android/media/AudioTrack", "setNativeOutputSampleRateForHost", "(I)V", -1);
    EXPECT_EQ(Z2BC_android_media_AudioTrack__getNativeOutputSampleRate__catchAll(env, 3), 0);
    EXPECT_FALSE(env->ExceptionCheck());
    env->DeleteGlobalRef(format);
}

TEST_F(Bindings, StringMakerDecodesUtf8) {
    JNIEnv *env = LoadedAt(28);
    ASSERT_NE(env, nullptr);
    // How many U+FFFD come out depends on where decoding stops. E2 82 is a good start of a
    // three-byte sequence that ends early, so both bytes together become one. C1 can start
    // nothing, so it is replaced alone and BF, now a lone continuation byte, gives the second. The
    // literals before "b" are split because b would otherwise be read as a further hex digit.
    struct Case {
        const char *utf8;
        std::u16string units;
    } cases[] = {
        {"plain", u"plain"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80!", u"\U0001F600!"},                 // emoji: a surrogate pair
        {"a\xFF" "b", u"a\uFFFD" "b"},                          // invalid byte
        {"a\x80" "b", u"a\uFFFD" "b"},                          // lone continuation byte
        {"\xE2\x82", u"\uFFFD"},                               // cut sequence
        {"\xE2\x82" "x", u"\uFFFDx"},
        {"\xC1\xBF", u"\uFFFD\uFFFD"},                         // overlong
        {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},     // beyond U+10FFFF
        {"\xF0\x9F\x98", u"\uFFFD"},
        {"\xC0\x80", std::u16string(1, u'\0')},                // modified UTF-8's NUL
        {"\xED\xA0\xBD\xED\xB8\x80", u"\U0001F600"},           // modified UTF-8's surrogates
        {"", u""},
    };
    // Traced for ED A0 BD ED B8 80: the two three-byte groups decode to the units D83D and DE00,
    // which already form the surrogate pair of U+1F600. The C0 80 case expects one zero unit,
    // built by count because a u"" literal would stop at it.
    for (const Case &c : cases) {
        jstring s = Z2B_NewStringFromUTF8(env, c.utf8);
        ASSERT_NE(s, nullptr) << c.utf8;
        EXPECT_EQ(java_units(env, s), c.units) << c.utf8;
        // This native code does not return to Java between rounds, so local references would pile
        // up if they were not released here.
        env->DeleteLocalRef(s);
    }
    EXPECT_EQ(Z2B_NewStringFromUTF8(env, nullptr), nullptr);
    EXPECT_FALSE(env->ExceptionCheck());

    // A long text (heap path), and text read from Java comes back unchanged.
    std::string long_text;
    // 300 emoji are 1200 bytes of UTF-8 and, with two units each, the 600 units expected below.
    for (int i = 0; i < 300; i++)
        long_text += "\xF0\x9F\x98\x80";
    jstring s = Z2B_NewStringFromUTF8(env, long_text.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(env->GetStringLength(s), 600);
    // The VM returns modified UTF-8, where each emoji is two three-byte surrogates, 1800 bytes in
    // all. Decoding that must give the same units as the four-byte form did.
    const char *modified = env->GetStringUTFChars(s, nullptr);
    jstring again = Z2B_NewStringFromUTF8(env, modified);
    env->ReleaseStringUTFChars(s, modified);
    EXPECT_EQ(java_units(env, again), java_units(env, s));
    env->DeleteLocalRef(again);
    env->DeleteLocalRef(s);

    // The withCString wrappers use it: an emoji key and value reach Java intact.
    jobject bundle = Z2BC_android_os_Bundle__Bundle__asGlobalRef__catchAll(env);
    Z2BC_android_os_Bundle__putString__withCString__catchAll(env, bundle, "\xF0\x9F\x8E\xAC", "x\xFFy");
    // A new string object with the same text as the stored key; the map finds the entry by
    // content, so both makers of the key must decode the emoji alike.
    jstring key = Z2B_NewStringFromUTF8(env, "\xF0\x9F\x8E\xAC");
    jstring value = Z2BC_android_os_Bundle__getString__catchAll(env, bundle, key);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(java_units(env, value), u"x\uFFFDy");
    env->DeleteLocalRef(value);
    env->DeleteLocalRef(key);
    env->DeleteGlobalRef(bundle);
}

TEST_F(Bindings, AssignDataStaysWithinTheCapacity) {
    JNIEnv *env = LoadedAt(28);
    ASSERT_NE(env, nullptr);
    jobject buffer = Z2BC_java_nio_ByteBuffer__allocateDirect__asGlobalRef__catchAll(env, 8);
    ASSERT_NE(buffer, nullptr);
    // The native address of the direct buffer lets the test look at the copied bytes without going
    // through Java.
    auto *memory = static_cast<unsigned char *>(Z2BC_java_nio_ByteBuffer__getDirectBufferAddress__catchAll(env, buffer));
    ASSERT_NE(memory, nullptr);
    const unsigned char data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    // 16 bytes do not fit in a capacity of 8: the call is refused as a whole with -1, not
    // shortened to the first 8 bytes.
    EXPECT_EQ(Z2BC_java_nio_ByteBuffer__assignData__catchAll(env, buffer, (void *)data, 16), -1);
    EXPECT_FALSE(env->ExceptionCheck());
    // A new direct buffer is zero-filled and the data starts at 1, so even a single copied byte
    // would show.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(memory[i], 0) << "copied beyond the capacity";

    EXPECT_EQ(Z2BC_java_nio_ByteBuffer__assignData__catchAll(env, buffer, (void *)data, 8), 0);
    EXPECT_EQ(memcmp(memory, data, 8), 0);
    // A shorter write after a full one starts again at the front: bytes 9, 10 and 11 replace 1, 2
    // and 3.
    EXPECT_EQ(Z2BC_java_nio_ByteBuffer__assignData__catchAll(env, buffer, (void *)(data + 8), 3), 0);
    EXPECT_EQ(memcmp(memory, data + 8, 3), 0);
    // limit() is declared in java.nio.Buffer and inherited by ByteBuffer. It must equal the length
    // of the last write, 3 and not 8, so that a Java reader does not run on into the old bytes 4
    // to 8.
    jclass buffer_class = env->FindClass("java/nio/Buffer");
    jmethodID limit = env->GetMethodID(buffer_class, "limit", "()I");
    EXPECT_EQ(env->CallIntMethod(buffer, limit), 3);
    EXPECT_FALSE(morvu::test::Threw(env));
    env->DeleteLocalRef(buffer_class);

    // A heap buffer has no address: nothing is copied.
    jobject heap = Z2BC_java_nio_ByteBuffer__allocate__asGlobalRef__catchAll(env, 8);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(Z2BC_java_nio_ByteBuffer__assignData__catchAll(env, heap, (void *)data, 4), -1);
    EXPECT_FALSE(env->ExceptionCheck());
    env->DeleteGlobalRef(heap);
    env->DeleteGlobalRef(buffer);
}

// The calls recorded by the AudioTrack stand-in after its constructor.
std::vector<std::string> track_calls(JNIEnv *env, jobject track)
{
    jclass cls = env->FindClass("android/media/AudioTrack");
    jmethodID calls = env->GetMethodID(cls, "calls", "()Ljava/util/List;");
    jobject list = env->CallObjectMethod(track, calls);
    EXPECT_FALSE(morvu::test::Threw(env));
    jclass list_class = env->FindClass("java/util/List");
    jmethodID size = env->GetMethodID(list_class, "size", "()I");
    jmethodID get = env->GetMethodID(list_class, "get", "(I)Ljava/lang/Object;");
    std::vector<std::string> out;
    const jint count = env->CallIntMethod(list, size);
    EXPECT_FALSE(morvu::test::Threw(env));
    // Starts at 1 because entry 0 belongs to the constructor. With an empty list the loop does not
    // run.
    for (jint i = 1; i < count; i++) {
        auto s = static_cast<jstring>(env->CallObjectMethod(list, get, i));
        EXPECT_FALSE(morvu::test::Threw(env));
        const char *c = env->GetStringUTFChars(s, nullptr);
        out.emplace_back(c);
        env->ReleaseStringUTFChars(s, c);
        env->DeleteLocalRef(s);
    }
    env->DeleteLocalRef(list_class);
    env->DeleteLocalRef(list);
    env->DeleteLocalRef(cls);
    return out;
}

// Runs setSpeed twice on a new track, once through each wrapper variant, and returns the Java
// calls this led to. A setup failure comes back as a one-entry list such as "no VM", which matches
// no expected list, so the caller's comparison reports it.
std::vector<std::string> SetSpeedCalls(int level, int native_rate = 48000)
{
    JNIEnv *env = LoadedAt(level);
    if (!env)
        return {"no VM"};
    // The rate is set through a static method, not on the track, and has to be in place before
    // setSpeed asks for it.
    CallStaticVoid(env, "android/media/AudioTrack", "setNativeOutputSampleRateForHost", "(I)V", native_rate);
    jobject track = Z2BC_android_media_AudioTrack__AudioTrack__asGlobalRef__catchAll(env, 3, 44100, 12, 2, 4096, 1);
    if (!track)
        return {"no track"};
    Z2BC_android_media_AudioTrack__setSpeed__catchAll(env, track, 44100, 3.0f);
    Z2BC_android_media_AudioTrack__setSpeed(env, track, 44100, 1.5f);
    // The second call went through the plain variant, so an exception raised within setSpeed, such
    // as a failed rate query, must have been cleared by setSpeed itself.
    EXPECT_FALSE(env->ExceptionCheck());
    std::vector<std::string> calls = track_calls(env, track);
    env->DeleteGlobalRef(track);
    return calls;
}

TEST_F(Bindings, SetSpeedDoesNothingAtApi2) {
    // An empty list also shows that the track was created, since a failure there would return "no
    // track".
    EXPECT_EQ(SetSpeedCalls(2), std::vector<std::string>{});
}

TEST_F(Bindings, SetSpeedAtApi22SetsThePlaybackRateCappedAtTwiceTheDeviceRate) {
    // The cap is 2 * 48000 = 96000. Speed 3.0 asks for 44100 * 3 = 132300 and is cut to 96000;
    // speed 1.5 asks for 44100 * 1.5 = 66150 and passes unchanged.
    EXPECT_EQ(SetSpeedCalls(22), (std::vector<std::string>{"setPlaybackRate(96000)", "setPlaybackRate(66150)"}));
    // Below API 23 these ids stay null while loading still reports success, so code must test
    // them, or the API level, before using them.
    EXPECT_EQ(class_Z2BC_android_media_AudioTrack.method_getPlaybackParams, nullptr);
    EXPECT_EQ(class_Z2BC_android_media_AudioTrack.method_setPlaybackParams, nullptr);
    EXPECT_EQ(class_Z2BC_android_media_PlaybackParams.id, nullptr);
}

TEST_F(Bindings, SetSpeedAtApi22WithoutADeviceRateChangesNothing) {
    // -1 makes the stand-in throw: the caught exception counts as no rate.
    EXPECT_EQ(SetSpeedCalls(22, -1), std::vector<std::string>{});
}

TEST_F(Bindings, SetSpeedAtApi23SetsPlaybackParams) {
    // Here the speed goes to Java as a factor, so neither the sample rate nor the cap plays a
    // part: 3.0 arrives as 3.0. Each change reads the current params first and writes them back.
    EXPECT_EQ(SetSpeedCalls(23), (std::vector<std::string>{"getPlaybackParams", "setPlaybackParams(3.0)",
                                                           "getPlaybackParams", "setPlaybackParams(1.5)"}));
}

TEST_F(Bindings, ThrowExceptionReplacesAPendingOne) {
    JNIEnv *env = LoadedAt(28);
    ASSERT_NE(env, nullptr);
    LogCapture log;
    EXPECT_EQ(Z2B_ThrowIllegalStateException(env, "first"), 0);
    // The earlier exception is dropped and logged, and the new one takes its place; 0 means that
    // an exception is now pending.
    EXPECT_EQ(Z2B_ThrowException(env, "java/lang/IllegalArgumentException", "second"), 0);
    EXPECT_TRUE(log.contains("pending exception throwed.", "Z2B"));
    // The local reference keeps the throwable alive after ExceptionClear, which is needed before
    // FindClass and IsInstanceOf may run.
    jthrowable pending = env->ExceptionOccurred();
    ASSERT_NE(pending, nullptr);
    env->ExceptionClear();
    jclass iae = env->FindClass("java/lang/IllegalArgumentException");
    EXPECT_TRUE(env->IsInstanceOf(pending, iae));
    env->DeleteLocalRef(iae);
    env->DeleteLocalRef(pending);

    // With an unknown class the error raised by the lookup is cleared too, so nothing is pending
    // afterwards. The -1 is the only sign to the caller that no exception was thrown.
    EXPECT_EQ(Z2B_ThrowException(env, "no/such/Exception", "x"), -1);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_TRUE(log.contains("Z2B_FindClass__catchAll: failed", "Z2B"));
    EXPECT_TRUE(log.contains("Z2B_ThrowException: failed", "Z2B"));
}

TEST_F(Bindings, GatedMembersAndClasses) {
    JNIEnv *env = LoadedAt(19);
    ASSERT_NE(env, nullptr);
    // At level 19 the class and its older members resolve, while members and classes from later
    // levels stay null, without making the load fail.
    EXPECT_NE(class_Z2BC_android_media_MediaCodec.id, nullptr);
    EXPECT_NE(class_Z2BC_android_media_MediaCodec.method_releaseOutputBuffer, nullptr);
    EXPECT_EQ(class_Z2BC_android_media_MediaCodec.method_getOutputBuffer, nullptr);
    EXPECT_NE(class_Z2BC_android_media_MediaCodec__BufferInfo.constructor_BufferInfo, nullptr);
    EXPECT_EQ(class_Z2BC_android_media_PlaybackParams.id, nullptr);
    EXPECT_EQ(Z2B_GetSystemAndroidApiLevel(env), 19);

    // Fields of a nested class through their accessors.
    jobject info = Z2BC_android_media_MediaCodec__BufferInfo__BufferInfo__asGlobalRef__catchAll(env);
    ASSERT_NE(info, nullptr);
    // The time needs more than 32 bits, so a field accessed with the int signature would not give
    // it back. The plain setter and the catchAll getter work on the same field.
    Z2BC_android_media_MediaCodec__BufferInfo__presentationTimeUs__set(env, info, 1234567890123LL);
    Z2BC_android_media_MediaCodec__BufferInfo__size__set__catchAll(env, info, 77);
    EXPECT_EQ(Z2BC_android_media_MediaCodec__BufferInfo__presentationTimeUs__get__catchAll(env, info),
              1234567890123LL);
    EXPECT_EQ(Z2BC_android_media_MediaCodec__BufferInfo__size__get__catchAll(env, info), 77);
    env->DeleteGlobalRef(info);
}

}  // namespace
