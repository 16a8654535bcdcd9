#pragma once

#include "glue/TsObject.h"
#include "glue/TsString.h"

#include <cstdint>

namespace tessaro {

class ClsRar;
class TsRarEntry;

// The wrapper of one RAR archive object. C-string arguments are read as
// UTF-8 or ANSI by the Utf8 flag.
class TsRar : public TsObject {
public:
    TsRar();
    ~TsRar() override;
    ClsBase* logOwner() override;

    bool Open(const char* path);
    bool FastOpen(const char* path);
    bool Close();
    bool Unrar(const char* dir);
    int32_t get_NumEntries() const;
    // New wrappers (caller owns them), or null.
    TsRarEntry* GetEntryByName(const char* name);
    TsRarEntry* GetEntryByIndex(int32_t index);

    ClsRar& impl() { return *m_impl; }

private:
    ClsRar* m_impl;
    TsString m_result;
};

} // namespace tessaro
