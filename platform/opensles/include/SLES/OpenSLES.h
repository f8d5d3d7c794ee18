/*
 * OpenSL ES 1.0.1 as this stand-in offers it: the engine, the output mix
 * and the audio player objects with the engine, play and volume interfaces.
 * Objects and interfaces are reached through pointers to pointers to
 * function tables, each function taking its interface as first argument.
 */
#ifndef MORVU_SLES_OPENSLES_H
#define MORVU_SLES_OPENSLES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef SLAPIENTRY
#define SLAPIENTRY
#endif
#define SL_API

/* Declares the fixed-width types, the result and state codes, the data descriptions and the
   function tables through which a program drives audio playback. Control starts at slCreateEngine,
   which hands out an engine object; after Realize, GetInterface yields its SLEngineItf, and that
   creates an output mix and then the players that name the mix as their sink. A player passes
   through the same Realize and GetInterface steps before its play and volume tables can be had,
   and Destroy ends each object. Apart from AbortAsyncOperation and Destroy, the table functions
   report through an SLresult and hand results back through pointer arguments. Tables are called by
   member offset, so the order of their members is part of the contract. */
typedef int8_t SLint8;
typedef uint8_t SLuint8;
typedef int16_t SLint16;
typedef uint16_t SLuint16;
typedef int32_t SLint32;
typedef uint32_t SLuint32;
/* A full 32-bit word, not a C++ bool, so an array such as pInterfaceRequired holds one word per
   entry. */
typedef SLuint32 SLboolean;
typedef SLuint32 SLresult;
/* Hundredths of a decibel in 16 signed bits: -600 means -6 dB. */
typedef SLint16 SLmillibel;
typedef SLuint32 SLmillisecond;
/* Thousandths of a hertz, so a rate must be divided by 1000 to get samples per second: 44100000 is
   44100 Hz. */
typedef SLuint32 SLmilliHertz;
typedef SLuint8 SLchar;

#define SL_BOOLEAN_FALSE ((SLboolean)0x00000000)
#define SL_BOOLEAN_TRUE  ((SLboolean)0x00000001)

/* Zero, so a result can be tested as a condition; opensles.cpp relies on this in its "if (SLresult
   r = fault(...))" lines. */
#define SL_RESULT_SUCCESS                 ((SLresult)0x00000000)
/* Answered when a call comes in the wrong state, such as GetInterface before Realize or a second
   Realize. */
#define SL_RESULT_PRECONDITIONS_VIOLATED  ((SLresult)0x00000001)
#define SL_RESULT_PARAMETER_INVALID       ((SLresult)0x00000002)
#define SL_RESULT_MEMORY_FAILURE          ((SLresult)0x00000003)
#define SL_RESULT_RESOURCE_ERROR          ((SLresult)0x00000004)
#define SL_RESULT_RESOURCE_LOST           ((SLresult)0x00000005)
#define SL_RESULT_IO_ERROR                ((SLresult)0x00000006)
/* Enqueue answers this when the queue already holds as many buffers as the player was created
   with. */
#define SL_RESULT_BUFFER_INSUFFICIENT     ((SLresult)0x00000007)
#define SL_RESULT_CONTENT_CORRUPTED       ((SLresult)0x00000008)
#define SL_RESULT_CONTENT_UNSUPPORTED     ((SLresult)0x00000009)
#define SL_RESULT_CONTENT_NOT_FOUND       ((SLresult)0x0000000A)
#define SL_RESULT_PERMISSION_DENIED       ((SLresult)0x0000000B)
/* Answered by table entries that have no working function behind them, and when a required
   interface cannot be had. */
#define SL_RESULT_FEATURE_UNSUPPORTED     ((SLresult)0x0000000C)
#define SL_RESULT_INTERNAL_ERROR          ((SLresult)0x0000000D)
#define SL_RESULT_UNKNOWN_ERROR           ((SLresult)0x0000000E)
#define SL_RESULT_OPERATION_ABORTED       ((SLresult)0x0000000F)
#define SL_RESULT_CONTROL_LOST            ((SLresult)0x00000010)

/* Each object begins here; Realize moves it on to SL_OBJECT_STATE_REALIZED. */
#define SL_OBJECT_STATE_UNREALIZED ((SLuint32)0x00000001)
#define SL_OBJECT_STATE_REALIZED   ((SLuint32)0x00000002)
#define SL_OBJECT_STATE_SUSPENDED  ((SLuint32)0x00000003)

#define SL_MILLIBEL_MAX ((SLmillibel)0x7FFF)
/* Comes to -32767 - 1 = -32768, the lowest 16-bit value; append_played treats it as silence rather
   than as a very small gain. */
#define SL_MILLIBEL_MIN ((SLmillibel)(-SL_MILLIBEL_MAX - 1))

/* Interface identifiers. */
struct SLInterfaceID_ {
    /* The members fill 4 + 2 + 2 + 2 + 6 = 16 bytes with no padding between them, which lets
       same_iid compare two identifiers with memcmp. */
    SLuint32 time_low;
    SLuint16 time_mid;
    SLuint16 time_hi_and_version;
    SLuint16 clock_seq;
    SLuint8 node[6];
};
/* A pointer to the identifier; same_iid compares what it points to, so a copy at another address
   still matches. */
typedef const struct SLInterfaceID_ *SLInterfaceID;

/* These are pointers defined in opensles.cpp; the declarations here also give those const
   definitions external linkage in C++. */
extern SL_API const SLInterfaceID SL_IID_NULL;
extern SL_API const SLInterfaceID SL_IID_OBJECT;
extern SL_API const SLInterfaceID SL_IID_ENGINE;
extern SL_API const SLInterfaceID SL_IID_PLAY;
extern SL_API const SLInterfaceID SL_IID_VOLUME;

/* Data sources and sinks. */
#define SL_DATALOCATOR_URI        ((SLuint32)0x00000001)
#define SL_DATALOCATOR_ADDRESS    ((SLuint32)0x00000002)
#define SL_DATALOCATOR_IODEVICE   ((SLuint32)0x00000003)
/* Marks an SLDataLocator_OutputMix; a player's sink must carry this value. */
#define SL_DATALOCATOR_OUTPUTMIX  ((SLuint32)0x00000004)
#define SL_DATALOCATOR_BUFFERQUEUE ((SLuint32)0x00000006)

#define SL_DATAFORMAT_MIME ((SLuint32)0x00000001)
#define SL_DATAFORMAT_PCM  ((SLuint32)0x00000002)

#define SL_BYTEORDER_BIGENDIAN    ((SLuint32)0x00000001)
#define SL_BYTEORDER_LITTLEENDIAN ((SLuint32)0x00000002)

/* The value is the number of bits itself: 0x0010 is 16. */
#define SL_PCMSAMPLEFORMAT_FIXED_8  ((SLuint16)0x0008)
#define SL_PCMSAMPLEFORMAT_FIXED_16 ((SLuint16)0x0010)
#define SL_PCMSAMPLEFORMAT_FIXED_32 ((SLuint16)0x0020)

/* Rates are in milliHertz, as samplesPerSec expects: 8 kHz is 8000 * 1000 = 8000000. */
#define SL_SAMPLINGRATE_8     ((SLuint32)8000000)
#define SL_SAMPLINGRATE_11_025 ((SLuint32)11025000)
#define SL_SAMPLINGRATE_16    ((SLuint32)16000000)
#define SL_SAMPLINGRATE_22_05 ((SLuint32)22050000)
#define SL_SAMPLINGRATE_32    ((SLuint32)32000000)
#define SL_SAMPLINGRATE_44_1  ((SLuint32)44100000)
#define SL_SAMPLINGRATE_48    ((SLuint32)48000000)
#define SL_SAMPLINGRATE_96    ((SLuint32)96000000)

/* Each speaker is one bit and a channel mask is their OR: front left and right give 1 | 2 = 3,
   while the centre alone gives 4. */
#define SL_SPEAKER_FRONT_LEFT   ((SLuint32)0x00000001)
#define SL_SPEAKER_FRONT_RIGHT  ((SLuint32)0x00000002)
#define SL_SPEAKER_FRONT_CENTER ((SLuint32)0x00000004)

/* Both pointers are untyped; the first word of the struct behind each one is the tag that tells
   its real type. */
typedef struct SLDataSource_ {
    void *pLocator;
    void *pFormat;
} SLDataSource;

typedef struct SLDataSink_ {
    void *pLocator;
    /* Not read when a player is created, so it may be null for an output mix sink. */
    void *pFormat;
} SLDataSink;

typedef struct SLDataFormat_PCM_ {
    SLuint32 formatType;
    SLuint32 numChannels;
    SLuint32 samplesPerSec; /* in milliHertz */
    SLuint32 bitsPerSample;
    /* Bits that a sample occupies in memory, padding included; player creation asks for 16, the
       same as bitsPerSample. */
    SLuint32 containerSize;
    /* Zero leaves the speakers unnamed and is accepted; otherwise the mask has to fit numChannels. */
    SLuint32 channelMask;
    SLuint32 endianness;
} SLDataFormat_PCM;

/* The object interface. */
struct SLObjectItf_;
/* The handle points to a pointer to the table, so a call reads (*obj)->Realize(obj, async): the
   handle finds the function and is also passed as self. */
typedef const struct SLObjectItf_ *const *SLObjectItf;

typedef void(SLAPIENTRY *slObjectCallback)(SLObjectItf caller, const void *pContext, SLuint32 event,
                                           SLresult result, SLuint32 param, void *pInterface);

struct SLObjectItf_ {
    /* Has to succeed once before GetInterface will hand anything out. */
    SLresult (*Realize)(SLObjectItf self, SLboolean async);
    SLresult (*Resume)(SLObjectItf self, SLboolean async);
    SLresult (*GetState)(SLObjectItf self, SLuint32 *pState);
    /* pInterface is the address of the caller's interface variable; being void *, it is not
       type-checked, so the variable's type must match iid. */
    SLresult (*GetInterface)(SLObjectItf self, const SLInterfaceID iid, void *pInterface);
    SLresult (*RegisterCallback)(SLObjectItf self, slObjectCallback callback, void *pContext);
    void (*AbortAsyncOperation)(SLObjectItf self);
    /* For a player this waits until a running buffer-queue callback has returned, so it must not
       be called from that callback. */
    void (*Destroy)(SLObjectItf self);
    SLresult (*SetPriority)(SLObjectItf self, SLint32 priority, SLboolean preemptable);
    SLresult (*GetPriority)(SLObjectItf self, SLint32 *pPriority, SLboolean *pPreemptable);
    SLresult (*SetLossOfControlInterfaces)(SLObjectItf self, SLint16 numInterfaces,
                                           SLInterfaceID *pInterfaceIDs, SLboolean enabled);
};

/* Begins with its tag like the other locators, so it can be reached through the untyped pLocator. */
typedef struct SLDataLocator_OutputMix {
    SLuint32 locatorType;
    SLObjectItf outputMix;
} SLDataLocator_OutputMix;

/* The engine. */
typedef struct SLEngineOption_ {
    /* slCreateEngine takes an array of these; the array may be null only when its count is 0. */
    SLuint32 feature;
    SLuint32 data;
} SLEngineOption;

struct SLEngineItf_;
typedef const struct SLEngineItf_ *const *SLEngineItf;

struct SLEngineItf_ {
    SLresult (*CreateLEDDevice)(SLEngineItf self, SLObjectItf *pDevice, SLuint32 deviceID, SLuint32 numInterfaces,
                                const SLInterfaceID *pInterfaceIds, const SLboolean *pInterfaceRequired);
    SLresult (*CreateVibraDevice)(SLEngineItf self, SLObjectItf *pDevice, SLuint32 deviceID,
                                  SLuint32 numInterfaces, const SLInterfaceID *pInterfaceIds,
                                  const SLboolean *pInterfaceRequired);
    /* The sink's mix must be realized and come from this same engine. Each entry of
       pInterfaceRequired decides whether an unknown interface fails the call or is passed over. */
    SLresult (*CreateAudioPlayer)(SLEngineItf self, SLObjectItf *pPlayer, SLDataSource *pAudioSrc,
                                  SLDataSink *pAudioSnk, SLuint32 numInterfaces, const SLInterfaceID *pInterfaceIds,
                                  const SLboolean *pInterfaceRequired);
    SLresult (*CreateAudioRecorder)(SLEngineItf self, SLObjectItf *pRecorder, SLDataSource *pAudioSrc,
                                    SLDataSink *pAudioSnk, SLuint32 numInterfaces,
                                    const SLInterfaceID *pInterfaceIds, const SLboolean *pInterfaceRequired);
    SLresult (*CreateMidiPlayer)(SLEngineItf self, SLObjectItf *pPlayer, SLDataSource *pMIDISrc,
                                 SLDataSource *pBankSrc, SLDataSink *pAudioOutput, SLDataSink *pVibra,
                                 SLDataSink *pLEDArray, SLuint32 numInterfaces, const SLInterfaceID *pInterfaceIds,
                                 const SLboolean *pInterfaceRequired);
    SLresult (*CreateListener)(SLEngineItf self, SLObjectItf *pListener, SLuint32 numInterfaces,
                               const SLInterfaceID *pInterfaceIds, const SLboolean *pInterfaceRequired);
    SLresult (*Create3DGroup)(SLEngineItf self, SLObjectItf *pGroup, SLuint32 numInterfaces,
                              const SLInterfaceID *pInterfaceIds, const SLboolean *pInterfaceRequired);
    /* Comes before CreateAudioPlayer, since a player needs a realized mix. */
    SLresult (*CreateOutputMix)(SLEngineItf self, SLObjectItf *pMix, SLuint32 numInterfaces,
                                const SLInterfaceID *pInterfaceIds, const SLboolean *pInterfaceRequired);
    SLresult (*CreateMetadataExtractor)(SLEngineItf self, SLObjectItf *pMetadataExtractor, SLDataSource *pDataSource,
                                        SLuint32 numInterfaces, const SLInterfaceID *pInterfaceIds,
                                        const SLboolean *pInterfaceRequired);
    SLresult (*CreateExtensionObject)(SLEngineItf self, SLObjectItf *pObject, void *pParameters, SLuint32 objectID,
                                      SLuint32 numInterfaces, const SLInterfaceID *pInterfaceIds,
                                      const SLboolean *pInterfaceRequired);
    SLresult (*QueryNumSupportedInterfaces)(SLEngineItf self, SLuint32 objectID, SLuint32 *pNumSupportedInterfaces);
    SLresult (*QuerySupportedInterfaces)(SLEngineItf self, SLuint32 objectID, SLuint32 index,
                                         SLInterfaceID *pInterfaceId);
    SLresult (*QueryNumSupportedExtensions)(SLEngineItf self, SLuint32 *pNumExtensions);
    SLresult (*QuerySupportedExtension)(SLEngineItf self, SLuint32 index, SLchar *pExtensionName,
                                        SLint16 *pNameLength);
    SLresult (*IsExtensionSupported)(SLEngineItf self, const SLchar *pExtensionName, SLboolean *pSupported);
};

/* Playback. */
#define SL_PLAYSTATE_STOPPED ((SLuint32)0x00000001)
/* The three states are consecutive, and play_set_state checks its argument as a range from stopped
   to playing, so a new value must not break that run. */
#define SL_PLAYSTATE_PAUSED  ((SLuint32)0x00000002)
#define SL_PLAYSTATE_PLAYING ((SLuint32)0x00000003)

struct SLPlayItf_;
typedef const struct SLPlayItf_ *const *SLPlayItf;

typedef void(SLAPIENTRY *slPlayCallback)(SLPlayItf caller, void *pContext, SLuint32 event);

struct SLPlayItf_ {
    /* Takes effect between buffers: one that has begun is played to its end unless the queue is
       cleared or the player destroyed. */
    SLresult (*SetPlayState)(SLPlayItf self, SLuint32 state);
    SLresult (*GetPlayState)(SLPlayItf self, SLuint32 *pState);
    SLresult (*GetDuration)(SLPlayItf self, SLmillisecond *pMsec);
    SLresult (*GetPosition)(SLPlayItf self, SLmillisecond *pMsec);
    SLresult (*RegisterCallback)(SLPlayItf self, slPlayCallback callback, void *pContext);
    SLresult (*SetCallbackEventsMask)(SLPlayItf self, SLuint32 eventFlags);
    SLresult (*GetCallbackEventsMask)(SLPlayItf self, SLuint32 *pEventFlags);
    SLresult (*SetMarkerPosition)(SLPlayItf self, SLmillisecond mSec);
    SLresult (*ClearMarkerPosition)(SLPlayItf self);
    SLresult (*GetMarkerPosition)(SLPlayItf self, SLmillisecond *pMsec);
    SLresult (*SetPositionUpdatePeriod)(SLPlayItf self, SLmillisecond mSec);
    SLresult (*GetPositionUpdatePeriod)(SLPlayItf self, SLmillisecond *pMsec);
};

/* Volume. */
struct SLVolumeItf_;
typedef const struct SLVolumeItf_ *const *SLVolumeItf;

struct SLVolumeItf_ {
    /* Levels run from SL_MILLIBEL_MIN up to 0; a positive one is refused as an invalid parameter. */
    SLresult (*SetVolumeLevel)(SLVolumeItf self, SLmillibel level);
    SLresult (*GetVolumeLevel)(SLVolumeItf self, SLmillibel *pLevel);
    /* Answers 0, the upper bound that SetVolumeLevel enforces. */
    SLresult (*GetMaxVolumeLevel)(SLVolumeItf self, SLmillibel *pMaxLevel);
    SLresult (*SetMute)(SLVolumeItf self, SLboolean mute);
    SLresult (*GetMute)(SLVolumeItf self, SLboolean *pMute);
    SLresult (*EnableStereoPosition)(SLVolumeItf self, SLboolean enable);
    SLresult (*IsEnabledStereoPosition)(SLVolumeItf self, SLboolean *pEnable);
    SLresult (*SetStereoPosition)(SLVolumeItf self, SLint16 stereoPosition);
    SLresult (*GetStereoPosition)(SLVolumeItf self, SLint16 *pStereoPosition);
};

/* The entry point. */
SL_API SLresult SLAPIENTRY slCreateEngine(SLObjectItf *pEngine, SLuint32 numOptions,
                                          const SLEngineOption *pEngineOptions, SLuint32 numInterfaces,
                                          const SLInterfaceID *pInterfaceIds, const SLboolean *pInterfaceRequired);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_SLES_OPENSLES_H */
