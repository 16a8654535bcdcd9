/*
 * Keeps a registry in process memory and answers with Windows-style status codes. Keys are trees
 * of nodes below four roots, and a handle stands for a node plus the rights it was opened with.
 * Calls that work on a key take the one mutex, resolve the handle through Registry::lookup and
 * refuse a deleted node before they touch values or walk a subkey path. Nodes are shared, so a
 * deleted key that is still open stays in memory, marked, until its last handle is closed. The
 * registrySet functions are built on the same create, set and close calls.
 */
#include "platform/registry.h"

#include "platform/errors.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessaro::platform {

namespace {

// Folds ASCII letters alone, whatever the locale, and leaves other bytes as they are. "Software"
// and "SOFTWARE" meet at "software"; the spelling first used is not kept.
std::string foldCase(const std::string& s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// The bytes are kept exactly as given; type is stored beside them and not checked against their
// length.
struct Value {
    uint32_t type = kRegNone;
    std::vector<uint8_t> data;
};

struct Node {
    std::map<std::string, std::shared_ptr<Node>> children; // by folded name
    std::map<std::string, Value> values;                   // by folded name
    // Never cleared once set. Creating the same path again makes a new node, so handles to the old
    // one go on failing with kErrorKeyDeleted.
    bool deleted = false;
};

// Two handles to one key share its node, but each has its own rights.
struct OpenKey {
    std::shared_ptr<Node> node;
    uint32_t access = 0;
};

struct Registry {
    std::mutex mutex;
    std::shared_ptr<Node> roots[4];
    std::map<RegKey, OpenKey> handles;
    RegKey nextHandle = 0x1000;

    Registry() {
        for (auto& r : roots)
            r = std::make_shared<Node>();
    }

    // The node and rights behind a handle; null for an unknown one.
    bool lookup(RegKey key, OpenKey& out) {
        if (isPredefinedKey(key)) {
            // The predefined keys index the array by their distance from kHkeyClassesRoot, so the
            // range isPredefinedKey accepts must not span more than the four slots.
            out.node = roots[key - kHkeyClassesRoot];
            out.access = kKeyRead | kKeyWrite;
            return true;
        }
        auto it = handles.find(key);
        if (it == handles.end()) return false;
        out = it->second;
        return true;
    }

    // The caller holds the mutex. Numbers run 0x1000, 0x1004, 0x1008 and so on; closing a handle
    // does not hand its number back.
    RegKey addHandle(std::shared_ptr<Node> node, uint32_t access) {
        RegKey h = nextHandle;
        nextHandle += 4;
        handles[h] = OpenKey{std::move(node), access};
        return h;
    }
};

Registry& registry() {
    // Never destroyed, so code that runs during process exit can still use it.
    static Registry* r = new Registry; // lives for the whole process
    return *r;
}

// Gives the folded parts of a path and drops empty ones: "\Software\\App\" becomes "software",
// "app". A null or empty path gives no parts, which callers take as the key itself. The terminator
// is handled like a separator so that the last part is stored too.
std::vector<std::string> splitPath(const char* path) {
    std::vector<std::string> parts;
    if (path == nullptr) return parts;
    std::string cur;
    for (const char* p = path;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (!cur.empty()) parts.push_back(foldCase(cur));
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return parts;
}

// Marks the whole subtree, because a handle may be open on any key in it and each call checks just
// the node of its own handle. The caller holds the mutex.
void markDeleted(Node& n) {
    n.deleted = true;
    for (auto& c : n.children)
        markDeleted(*c.second);
}

uint32_t openOrCreate(RegKey parent, const char* subKey, uint32_t access, bool create,
                      RegKey* out) {
    if (out == nullptr) return kErrorInvalidParameter;
    *out = 0;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    OpenKey base;
    if (!r.lookup(parent, base)) return kErrorInvalidHandle;
    // Checking the starting node is enough: deleted nodes are detached from their live parent, so
    // whatever is reached from a live node is live.
    if (base.node->deleted) return kErrorKeyDeleted;
    std::shared_ptr<Node> node = base.node;
    for (const std::string& part : splitPath(subKey)) {
        auto it = node->children.find(part);
        if (it == node->children.end()) {
            if (!create) return kErrorFileNotFound;
            auto child = std::make_shared<Node>();
            // Missing parts are created one after another, so a single call can build a whole
            // path.
            node->children[part] = child;
            node = child;
        } else {
            node = it->second;
        }
    }
    *out = r.addHandle(node, access);
    return kErrorSuccess;
}

// A null and an empty name both select the key's unnamed default value.
std::string valueKey(const char* name) {
    return name == nullptr ? std::string() : foldCase(name);
}

} // namespace

bool isPredefinedKey(RegKey key) {
    return key >= kHkeyClassesRoot && key <= kHkeyUsers;
}

uint32_t regOpenKeyEx(RegKey parent, const char* subKey, uint32_t, uint32_t access, RegKey* out) {
    return openOrCreate(parent, subKey, access, false, out);
}

uint32_t regCreateKeyEx(RegKey parent, const char* subKey, uint32_t access, RegKey* out) {
    return openOrCreate(parent, subKey, access, true, out);
}

uint32_t regCloseKey(RegKey key) {
    if (isPredefinedKey(key)) return kErrorSuccess;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Erasing the entry drops its hold on the node, which frees a deleted key when this was the
    // last one. A second close finds nothing and fails.
    return r.handles.erase(key) ? kErrorSuccess : kErrorInvalidHandle;
}

uint32_t regQueryValueEx(RegKey key, const char* valueName, uint32_t* type, uint8_t* data,
                         uint32_t* size) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    OpenKey k;
    if (!r.lookup(key, k)) return kErrorInvalidHandle;
    if (k.node->deleted) return kErrorKeyDeleted;
    if ((k.access & kKeyQueryValue) == 0) return kErrorAccessDenied;
    auto it = k.node->values.find(valueKey(valueName));
    if (it == k.node->values.end()) return kErrorFileNotFound;
    const Value& v = it->second;
    const uint32_t n = static_cast<uint32_t>(v.data.size());
    if (type != nullptr) *type = v.type;
    // Null data asks for type and size only, so a caller can learn the size, make room and call
    // again.
    if (data != nullptr) {
        if (size == nullptr) return kErrorInvalidParameter;
        // With 10 bytes stored and *size at 4, *size becomes 10 and nothing is copied; type has
        // been filled in by then.
        if (*size < n) {
            *size = n;
            return kErrorMoreData;
        }
        if (n) std::memcpy(data, v.data.data(), n);
    }
    if (size != nullptr) *size = n;
    return kErrorSuccess;
}

uint32_t regSetValueEx(RegKey key, const char* valueName, uint32_t type, const uint8_t* data,
                       uint32_t size) {
    if (data == nullptr && size != 0) return kErrorInvalidParameter;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    OpenKey k;
    if (!r.lookup(key, k)) return kErrorInvalidHandle;
    if (k.node->deleted) return kErrorKeyDeleted;
    if ((k.access & kKeySetValue) == 0) return kErrorAccessDenied;
    // Creates the value when it is new; otherwise both type and data are replaced.
    Value& v = k.node->values[valueKey(valueName)];
    v.type = type;
    v.data.assign(data, data + size);
    return kErrorSuccess;
}

uint32_t regDeleteValue(RegKey key, const char* valueName) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    OpenKey k;
    if (!r.lookup(key, k)) return kErrorInvalidHandle;
    if (k.node->deleted) return kErrorKeyDeleted;
    if ((k.access & kKeySetValue) == 0) return kErrorAccessDenied;
    return k.node->values.erase(valueKey(valueName)) ? kErrorSuccess : kErrorFileNotFound;
}

uint32_t regDeleteTree(RegKey parent, const char* subKey) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    OpenKey k;
    if (!r.lookup(parent, k)) return kErrorInvalidHandle;
    if (k.node->deleted) return kErrorKeyDeleted;
    std::vector<std::string> parts = splitPath(subKey);
    if (parts.empty()) {
        // Without a subkey Windows deletes the key's contents only.
        for (auto& c : k.node->children)
            markDeleted(*c.second);
        k.node->children.clear();
        k.node->values.clear();
        return kErrorSuccess;
    }
    std::shared_ptr<Node> node = k.node;
    // Stops one part early, since erasing needs the parent's map: for "a\b\c" it ends at b, and c
    // is erased from there.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = node->children.find(parts[i]);
        if (it == node->children.end()) return kErrorFileNotFound;
        node = it->second;
    }
    auto it = node->children.find(parts.back());
    if (it == node->children.end()) return kErrorFileNotFound;
    // Must come before the erase, which invalidates the iterator and may free the node.
    markDeleted(*it->second);
    node->children.erase(it);
    return kErrorSuccess;
}

namespace {

// Call it without holding the mutex: each step locks it for itself, and it is not recursive.
bool seed(RegKey root, const char* keyPath, const char* valueName, uint32_t type,
          const uint8_t* data, uint32_t size) {
    RegKey key = 0;
    if (regCreateKeyEx(root, keyPath, kKeyRead | kKeyWrite, &key) != kErrorSuccess) return false;
    bool ok = regSetValueEx(key, valueName, type, data, size) == kErrorSuccess;
    regCloseKey(key);
    return ok;
}

} // namespace

bool registrySetString(RegKey root, const char* keyPath, const char* valueName, const char* value,
                       uint32_t type) {
    if (value == nullptr) value = "";
    // The terminator is stored as part of the value: "abc" takes 4 bytes, and null, taken as "",
    // takes 1.
    return seed(root, keyPath, valueName, type, reinterpret_cast<const uint8_t*>(value),
                static_cast<uint32_t>(std::strlen(value) + 1));
}

// The shifts give the same byte order on every host: 0x12345678 is stored as 78 56 34 12.
bool registrySetDword(RegKey root, const char* keyPath, const char* valueName, uint32_t value) {
    // REG_DWORD is little-endian.
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return seed(root, keyPath, valueName, kRegDword, bytes, 4);
}

bool registrySetBinary(RegKey root, const char* keyPath, const char* valueName, const void* data,
                       uint32_t size) {
    return seed(root, keyPath, valueName, kRegBinary, static_cast<const uint8_t*>(data), size);
}

void registryReset() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& root : r.roots) {
        // Open handles stay in the table but now answer kErrorKeyDeleted until they are closed,
        // while the predefined keys lead to the new empty roots at once.
        markDeleted(*root);
        root = std::make_shared<Node>();
    }
}

} // namespace tessaro::platform
