#pragma once

#include "glue/TsObject.h"
#include "glue/TsString.h"

#include <cstdint>

namespace tessaro {

class ClsRarEntry;

// The wrapper of one RAR entry: made empty by the entry plug-in's "new", or
// around an entry the archive plug-in hands out. Owns its entry.
class TsRarEntry : public TsObject {
public:
    TsRarEntry();
    explicit TsRarEntry(ClsRarEntry* impl);
    ~TsRarEntry() override;

    ClsRarEntry& impl() { return *m_impl; }

    bool Unrar(const char* dir);
    void get_Filename(TsString& out) const;
    int32_t get_UncompressedSize() const;
    int32_t get_CompressedSize() const;
    bool get_IsDirectory() const;
    bool get_IsReadOnly() const;
    int32_t get_Crc() const;
    void get_LastModified(uint16_t out[8]) const;

private:
    ClsRarEntry* m_impl;
    TsString m_result;
};

} // namespace tessaro
