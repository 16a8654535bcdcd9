#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The calls between a scripting host and a plug-in: result codes, ids, script
// values, the call record, and the COM-like interfaces, each starting with
// query-interface, add-reference and release. Each interface
// is an abstract class whose virtual operations are declared in table order,
// so that "operation n" of an interface is its n-th virtual function. Both
// sides of the boundary (the plug-ins' glue and the stand-in host) use these
// declarations.
namespace tessaro::moa {

using MoaError = int32_t;
// A script integer: 64 bits, so that an address fits.
using MoaLong = int64_t;
// A host symbol: names compared without regard to case.
using MoaSymbol = int32_t;

constexpr MoaError kMoaOk = 0;
constexpr MoaError kMoaErrOutOfMemory = static_cast<MoaError>(0x80040002u);
constexpr MoaError kMoaErrStillInUse = static_cast<MoaError>(0x80040003u);
constexpr MoaError kMoaErrNoInterface = static_cast<MoaError>(0x80040004u);
constexpr MoaError kMoaErrBadClass = static_cast<MoaError>(0x80040005u);
constexpr MoaError kMoaErrNoProperty = static_cast<MoaError>(0x800407D5u);
constexpr MoaError kMoaErrNoMethod = static_cast<MoaError>(0x800407DFu);
constexpr MoaError kMoaErrNotSupported = static_cast<MoaError>(0x800407F1u);
// The generic failure: what a plug-in answers when a call ended in an error
// it had no code of its own for.
constexpr MoaError kMoaErrFailed = static_cast<MoaError>(0x80004005u);

// Value type codes the plug-ins read.
constexpr int32_t kMoaTypeInteger = 1;
constexpr int32_t kMoaTypeString = 3;

// Registration value type of the member-list entry.
constexpr int32_t kMoaRegTypeText = 9;

// A 16-byte class or interface id, laid out as a GUID.
struct MoaId {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(MoaId) == 16);

inline bool sameId(const MoaId& a, const MoaId& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool operator==(const MoaId& a, const MoaId& b) {
    return sameId(a, b);
}

// A script value: 8 bytes that only the host reads, makes and releases.
struct MoaValue {
    uint64_t bits;
};
static_assert(sizeof(MoaValue) == 8);

// The unit the method-call dispatcher and the script interface's call take.
struct MoaCallInfo {
    int32_t reserved[2];
    // Which member: its symbol, or the handler index on the script interface.
    MoaSymbol selector;
    // Where the member's result is made; void when it returns nothing.
    MoaValue result;
    // Arguments including argument 0, the script object itself.
    int32_t nargs;
    MoaValue* args;
};

// One record of the class table that DllGetClassInfo hands out: 40 bytes,
// little-endian, packed.
#pragma pack(push, 1)
struct MoaClassInfo {
    MoaId classId;
    uint32_t classVersion;
    MoaId interfaceId;
    uint32_t interfaceVersion;
};
#pragma pack(pop)
static_assert(sizeof(MoaClassInfo) == 40);

class IMoaUnknown {
public:
    virtual MoaError QueryInterface(const MoaId* iid, void** out) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
};

// The host allocator.
class IMoaCalloc : public IMoaUnknown {
public:
    virtual void* Alloc(size_t size) = 0; // 3
    virtual void Free(void* block) = 0;   // 4
};

// The host callback: query-interface gives the host's services by id.
class IMoaCallback : public IMoaUnknown {
public:
    // 3: the interface iid of a new instance of the class, or null.
    virtual MoaError CreateInstance(const MoaId* classId, const MoaId* iid, void** out) = 0;
};

// The host's header at the front of every instance block. The plug-in reads
// the host object, the callback and the allocator; the rest is the host's.
// Pointer-sized fields throughout: 24 bytes on a 32-bit build.
struct MoaInstanceHeader {
    IMoaUnknown* self;
    IMoaCallback* callback;
    IMoaCalloc* calloc;
    void* hostReserved[3];
};

class IMoaMmXValue;

// The value service.
class IMoaValueService : public IMoaUnknown {
public:
    virtual MoaError StringToSymbol(const char* name, MoaSymbol* out) = 0;       // 3
    virtual MoaError SymbolToString(MoaSymbol sym, char* out, int32_t size) = 0; // 4
    virtual MoaError ValueType(const MoaValue* v, int32_t* type) = 0;            // 5
    virtual MoaError ValueAddRef(MoaValue* v) = 0;                               // 6
    virtual MoaError ValueRelease(MoaValue* v) = 0;                              // 7
    virtual MoaError ValueToInteger(const MoaValue* v, MoaLong* out) = 0;        // 8
    virtual MoaError StringValueToSymbol(const MoaValue* v, MoaSymbol* out) = 0; // 9
    virtual MoaError SymbolToValue(MoaSymbol sym, MoaValue* out) = 0;            // 10
    virtual MoaError StringLength(const MoaValue* v, int32_t* out) = 0;          // 11
    virtual MoaError ValueToSymbol(const MoaValue* v, MoaSymbol* out) = 0;       // 12
    virtual MoaError LockString(const MoaValue* v, const char** out) = 0;        // 13
    virtual MoaError UnlockString(const MoaValue* v) = 0;                        // 14
    virtual MoaError Reserved15() = 0;                                           // 15
    virtual MoaError Reserved16() = 0;                                           // 16
    virtual MoaError IntegerToValue(MoaLong n, MoaValue* out) = 0;               // 17
    virtual MoaError Reserved18() = 0;                                           // 18
    virtual MoaError Reserved19() = 0;                                           // 19
    virtual MoaError StringToValue(const char* text, MoaValue* out) = 0;         // 20
};

// The object/value bridge.
class IMoaObjectBridge : public IMoaUnknown {
public:
    virtual MoaError ValueToObject(const MoaValue* v, IMoaMmXValue** out) = 0; // 3
    virtual MoaError ObjectToValue(IMoaMmXValue* obj, MoaValue* out) = 0;      // 4
    // 5: nonzero if v carries a plug-in object.
    virtual MoaError HoldsObject(const MoaValue* v) = 0;
};

// The list service.
class IMoaListService : public IMoaUnknown {
public:
    virtual MoaError NewList(MoaValue* out) = 0;                        // 3
    virtual MoaError Append(MoaValue* list, const MoaValue* value) = 0; // 4
};

// The thread service: its current host object offers the enter/leave pair.
class IMoaThreadService : public IMoaUnknown {
public:
    virtual MoaError Reserved3() = 0;
    virtual MoaError Reserved4() = 0;
    virtual MoaError Reserved5() = 0;
    virtual MoaError CurrentHostObject(IMoaUnknown** out) = 0; // 6
};

// Around work another thread does on host values: enter before, leave after,
// each given the address of one word the caller keeps between the two calls.
class IMoaThreadGate : public IMoaUnknown {
public:
    virtual MoaError Enter(int32_t* word) = 0; // 3
    virtual MoaError Leave(int32_t* word) = 0; // 4
};

class IMoaRegistryEntry : public IMoaUnknown {
public:
    virtual MoaError Reserved3() = 0;
    virtual MoaError Reserved4() = 0;
    virtual MoaError Reserved5() = 0;
    // 6: stores a value of the type under the key.
    virtual MoaError SetValue(int32_t type, const void* data, int32_t size, const char* key) = 0;
};

class IMoaRegistrationCache : public IMoaUnknown {
public:
    virtual MoaError Reserved3() = 0;
    virtual MoaError Reserved4() = 0;
    virtual MoaError Reserved5() = 0;
    virtual MoaError Reserved6() = 0;
    // 7: the entry for the class and interface.
    virtual MoaError AddRegistryEntry(void* hostArg, const MoaId* classId, const MoaId* iid,
                                      IMoaRegistryEntry** out) = 0;
};

class IMoaRegister : public IMoaUnknown {
public:
    virtual MoaError Register(IMoaRegistrationCache* cache, void* hostArg) = 0; // 3
};

class IMoaMmXScript : public IMoaUnknown {
public:
    virtual MoaError Call(MoaCallInfo* call) = 0; // 3
};

// The value interface of a script instance: 21 positions.
class IMoaMmXValue : public IMoaUnknown {
public:
    virtual MoaError SetNativeObject(void* native) = 0;            // 3
    virtual MoaError Reserved4(int32_t* outWord) = 0;              // 4
    virtual MoaError Reserved5(void* a, void* b) = 0;              // 5
    virtual MoaError CountProperties(void* a, int32_t* count) = 0; // 6
    virtual MoaError GetProperty(void* host, MoaSymbol name, int32_t indexCount, MoaValue* indexes,
                                 MoaValue* out) = 0; // 7
    virtual MoaError SetProperty(MoaSymbol name, int32_t indexCount, MoaValue* indexes,
                                 MoaValue* value) = 0; // 8
    virtual MoaError GetPropertyAlt(void* host, MoaSymbol name, int32_t indexCount,
                                    MoaValue* indexes, MoaValue* out) = 0; // 9
    virtual MoaError Reserved10(void* a, void* b) = 0;                     // 10
    virtual MoaError Delete(MoaValue* args) = 0;                           // 11
    virtual MoaError Reserved12(void* a) = 0;                              // 12
    virtual MoaError Append(MoaValue* value) = 0;                          // 13
    virtual MoaError CallMethod(MoaCallInfo* call) = 0;                    // 14
    virtual MoaError Reserved15(void* a, void* b) = 0;                     // 15
    virtual MoaError DisplayText(MoaValue* out) = 0;                       // 16
    virtual MoaError ClassName(MoaSymbol* out) = 0;                        // 17
    virtual MoaError Reserved18(int32_t* outWord) = 0;                     // 18
    virtual MoaError Reserved19(void* a) = 0;                              // 19
    virtual MoaError Reserved20(void* a) = 0;                              // 20
};

// Interface ids.
constexpr MoaId IID_IMoaUnknown = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr MoaId IID_IMoaRegister = {
    0xAC3E7803, 0x0002, 0x8FE5, {0x00, 0x00, 0x08, 0x00, 0x07, 0x16, 0x0D, 0xC3}};
constexpr MoaId IID_IMoaMmXScript = {
    0xAC401FB6, 0x0001, 0xF9B0, {0x00, 0x00, 0x08, 0x00, 0x07, 0x2C, 0x63, 0x26}};
constexpr MoaId IID_IMoaMmXValue = {
    0xD9484A7A, 0xD855, 0x11D3, {0xA4, 0x9F, 0x00, 0x90, 0x27, 0x76, 0x5A, 0x07}};
constexpr MoaId IID_IMoaValueService = {
    0x151A5780, 0x32BD, 0x11D0, {0x81, 0x51, 0x00, 0xAA, 0x00, 0x5F, 0x3C, 0x08}};
constexpr MoaId IID_IMoaObjectBridge = {
    0xD9484A60, 0xD855, 0x11D3, {0xA4, 0x9F, 0x00, 0x90, 0x27, 0x76, 0x5A, 0x07}};
constexpr MoaId IID_IMoaListService = {
    0xAC96CF98, 0x0045, 0x5C0B, {0x00, 0x00, 0x00, 0x40, 0x10, 0x50, 0x23, 0xFB}};
constexpr MoaId IID_IMoaThreadService = {
    0xAC401B78, 0x0000, 0xFA7D, {0x00, 0x00, 0x08, 0x00, 0x07, 0x2C, 0x63, 0x26}};
constexpr MoaId IID_IMoaThreadGate = {
    0x99CD6DF0, 0x49E8, 0x11D2, {0xA6, 0x6D, 0x00, 0xA0, 0xC9, 0xE7, 0x37, 0x36}};

// The two classes of the host environment that no plug-in defines.
constexpr MoaId CLSID_HostIid = {
    0xEDEE5837, 0x1917, 0x4B9C, {0xAB, 0x2D, 0xD1, 0xBC, 0x03, 0x4F, 0x5F, 0xBC}};
constexpr MoaId CLSID_HostSystemTime = {
    0x7720A870, 0xAD21, 0x417E, {0xBA, 0x85, 0x6D, 0x84, 0xC8, 0xB5, 0x10, 0x3E}};
// The host's FTP progress class (its native object is a TsFtpProgress);
// chosen here, distinct from every other id.
constexpr MoaId CLSID_HostFtpProgress = {
    0x2C7A51E4, 0x6B19, 0x4D83, {0x9F, 0x0E, 0x58, 0xA2, 0x3D, 0x71, 0xC6, 0x4B}};

// Class ids of the plug-ins' script classes, by which one plug-in creates
// instances of another's class.
constexpr MoaId CLSID_TsMailMan = {
    0xEFDD3252, 0x2E00, 0x4B2C, {0x91, 0x0F, 0x14, 0xED, 0x4C, 0xC6, 0xEF, 0xE2}};
constexpr MoaId CLSID_TsMailManRegister = {
    0xDADAF86C, 0xAD65, 0x463B, {0x95, 0x58, 0x9F, 0xBC, 0x9E, 0x78, 0xBF, 0xD4}};
constexpr MoaId CLSID_TsEmail = {
    0x07589E57, 0x04E5, 0x4277, {0x99, 0x9D, 0xE6, 0xC8, 0xDA, 0x49, 0x8D, 0x28}};
constexpr MoaId CLSID_TsEmailRegister = {
    0xCB0FE11C, 0x3588, 0x4CF8, {0x96, 0xF1, 0x07, 0xA1, 0xBA, 0x4E, 0x67, 0xD2}};
constexpr MoaId CLSID_TsEmailBundle = {
    0xE17B7CF1, 0xA222, 0x49B8, {0x8E, 0x39, 0x6A, 0x79, 0xDB, 0xE1, 0xB8, 0x58}};
constexpr MoaId CLSID_TsEmailBundleRegister = {
    0xEC0D0B1B, 0xCD01, 0x4B66, {0xA6, 0x06, 0x7F, 0x4F, 0x86, 0x3D, 0x1D, 0x62}};
constexpr MoaId CLSID_TsFtp2 = {
    0xFC911263, 0xB02B, 0x44B3, {0xA8, 0x2D, 0x53, 0xE5, 0xF3, 0x16, 0x35, 0xD4}};
// Chosen here, distinct from every other id.
constexpr MoaId CLSID_TsFtp2Register = {
    0x8E4D2A67, 0x31C5, 0x4B0F, {0xB7, 0x92, 0x0D, 0x6E, 0x5A, 0x18, 0xF3, 0x2C}};
constexpr MoaId CLSID_TsRar = {
    0xDDC47E79, 0x7702, 0x498A, {0x97, 0x36, 0x2D, 0x0D, 0x96, 0x2F, 0xFD, 0x00}};
constexpr MoaId CLSID_TsRarRegister = {
    0xE138FB1A, 0x2902, 0x46C0, {0x9D, 0x17, 0x65, 0x31, 0xA7, 0x47, 0x62, 0xC1}};
constexpr MoaId CLSID_TsRarEntry = {
    0x49BF5D72, 0x75A3, 0x4158, {0xBF, 0xD8, 0x45, 0x68, 0xA3, 0xD4, 0x97, 0x9B}};
constexpr MoaId CLSID_TsRarEntryRegister = {
    0xA1AF9831, 0x8D55, 0x46F1, {0xAD, 0x59, 0x0A, 0x98, 0x80, 0x3D, 0x34, 0x78}};
constexpr MoaId CLSID_TsZip = {
    0xA3CABB93, 0xDBAE, 0x4AFF, {0xAB, 0x16, 0x5B, 0x1E, 0x25, 0xD8, 0x42, 0xD0}};
// Chosen here: the register class id only has to differ from every other.
constexpr MoaId CLSID_TsZipRegister = {
    0x3B1E5C0D, 0x7A42, 0x4E19, {0x9C, 0x5D, 0x21, 0x6F, 0x0B, 0x8A, 0x4D, 0x73}};
constexpr MoaId CLSID_TsZipEntry = {
    0x1F458970, 0x4C7E, 0x413B, {0x96, 0xC3, 0x5C, 0x4F, 0xE4, 0x2F, 0xA6, 0x0E}};
constexpr MoaId CLSID_TsZipEntryRegister = {
    0x7F1BB2EA, 0x4037, 0x4BEF, {0xB5, 0x24, 0xE6, 0x3D, 0x3F, 0x6C, 0xEA, 0x05}};
constexpr MoaId CLSID_TsHttp = {
    0x14578EFE, 0x224F, 0x403A, {0x8D, 0x15, 0x97, 0x15, 0x23, 0x2F, 0x27, 0xB6}};
// Chosen here, distinct from every other id.
constexpr MoaId CLSID_TsHttpRegister = {
    0x5B0C6E21, 0x9D3A, 0x4F7E, {0xA1, 0x6B, 0x2C, 0x84, 0xE0, 0x57, 0x13, 0xC9}};

// The exports every plug-in carries, as the host looks them up.
using DllGetClassInfoFn = MoaError (*)(IMoaCalloc* calloc, MoaClassInfo** out);
using ClassCreateHook = MoaError (*)(void* instance);
using ClassDestroyHook = void (*)(void* instance);
using DllGetClassFormFn = MoaError (*)(const MoaId* classId, uint32_t* size,
                                       ClassCreateHook* create, ClassDestroyHook* destroy);
using DllGetInterfaceFn = MoaError (*)(MoaInstanceHeader* instance, const MoaId* classId,
                                       const MoaId* iid, void** out);
using DllGetClassObjectFn = MoaError (*)(const void* a, const void* b, void** c);
using DllCanUnloadNowFn = MoaError (*)();

} // namespace tessaro::moa
