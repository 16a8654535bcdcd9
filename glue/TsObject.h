#pragma once

namespace tessaro {

class ClsBase;

// Root of the public wrapper classes. A script instance owns one and deletes
// it through this destructor without knowing its class.
class TsObject {
public:
    TsObject() = default;
    virtual ~TsObject() = default;

    TsObject(const TsObject&) = delete;
    TsObject& operator=(const TsObject&) = delete;

    // The script's Utf8 property: C strings to and from this wrapper are
    // UTF-8 when set, the ANSI code page otherwise. The glue converts the
    // script's strings to match, and sets the flag for the length of one
    // call whose texts the ANSI code page cannot hold (glue/MemberCall.h).
    // The one flag of every wrapper: a wrapper must not declare its own.
    bool m_utf8 = false;

    // The library object whose log tells the script what went wrong, when the
    // wrapper has one; the glue writes there when a call fails unexpectedly.
    virtual ClsBase* logOwner() { return nullptr; }
};

} // namespace tessaro
