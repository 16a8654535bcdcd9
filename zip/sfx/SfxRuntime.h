#pragma once

namespace tessaro {

class DataBuffer;
class LogBase;

// The self-extractor stub image that the library carries as raw deflate data.
class SfxRuntime {
public:
    // False (and the reason logged) when the library carries no stub or its
    // data does not inflate to the recorded size.
    static bool getRuntimeExe(DataBuffer& out, LogBase& log);
};

} // namespace tessaro
