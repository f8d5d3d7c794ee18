// Handshake record from arbitrary bytes: loading refuses short input without
// touching the record, a loaded record stores back to the same 48 bytes and
// loads again to the same fields, and the log names accept every value.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "srtcore/handshake.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

bool same(const CHandShake& a, const CHandShake& b)
{
    return a.m_iVersion == b.m_iVersion && a.m_iType == b.m_iType && a.m_iISN == b.m_iISN &&
           a.m_iMSS == b.m_iMSS && a.m_iFlightFlagSize == b.m_iFlightFlagSize && a.m_iReqType == b.m_iReqType &&
           a.m_iID == b.m_iID && a.m_iCookie == b.m_iCookie &&
           memcmp(a.m_piPeerIP, b.m_piPeerIP, sizeof(a.m_piPeerIP)) == 0 && a.m_extension == b.m_extension;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Copied so that any read past the input shows up under ASan.
    char* in = static_cast<char*>(malloc(size ? size : 1));
    if (!in)
        return 0;
    if (size)
        memcpy(in, data, size);

    CHandShake before;
    before.m_iVersion = 0x5A5A5A5A;
    before.m_iReqType = URQ_ERROR_INVALID;
    before.m_piPeerIP[2] = 0xA5A5A5A5u;
    before.m_extension = (size & 1) != 0;

    CHandShake hs = before;
    const int res = hs.load_from(in, size);
    if (size < CHandShake::m_iContentSize) {
        check(res == -1);
        check(same(hs, before));
        free(in);
        return 0;
    }
    check(res == 0);
    check(hs.m_extension == before.m_extension);

    // Store back into room of a length taken from the input: too short is
    // refused without writing, enough gives exactly the first 48 bytes.
    char out[CHandShake::m_iContentSize + 16];
    memset(out, 0xC3, sizeof(out));
    size_t room = size_t(uint8_t(in[0])) % sizeof(out);
    const size_t asked = room;
    const int st = hs.store_to(out, Ref(room));
    if (asked < CHandShake::m_iContentSize) {
        check(st == -1);
        check(room == asked);
        for (size_t i = 0; i < sizeof(out); ++i)
            check(uint8_t(out[i]) == 0xC3);
        room = sizeof(out);
        check(hs.store_to(out, Ref(room)) == 0);
    } else {
        check(st == 0);
    }
    check(room == CHandShake::m_iContentSize);
    check(memcmp(out, in, CHandShake::m_iContentSize) == 0);
    for (size_t i = CHandShake::m_iContentSize; i < sizeof(out); ++i)
        check(uint8_t(out[i]) == 0xC3);

    CHandShake again;
    again.m_extension = hs.m_extension;
    check(again.load_from(out, room) == 0);
    check(same(again, hs));

    // Naming every value the wire can carry.
    const std::string line = hs.show();
    check(line.compare(0, 8, "version=") == 0);
    const std::string rq = RequestTypeStr(hs.m_iReqType);
    check(!rq.empty());
    int32_t word;
    memcpy(&word, in + 4, sizeof(word));
    check(!CHandShake::ExtensionFlagStr(word).empty());
    check(!CHandShake::RdvStateStr(CHandShake::RendezvousState(word)).empty());

    // The 16-byte capability form over the bytes behind the record.
    SrtHSRequest rqs;
    const char* tail = in + CHandShake::m_iContentSize;
    const size_t tail_size = size - CHandShake::m_iContentSize;
    const bool got = rqs.deserialize(tail, tail_size);
    check(got == (tail_size >= SrtHSRequest::SRT_HS_SIZE));
    if (got) {
        char back[SrtHSRequest::SRT_HS_SIZE];
        check(rqs.serialize(back, sizeof(back)));
        check(memcmp(back, tail, 12) == 0);
        const char zero[4] = {};
        check(memcmp(back + 12, zero, 4) == 0);
    } else {
        check(rqs.m_iSrtVersion == 0);
    }

    free(in);
    return 0;
}
