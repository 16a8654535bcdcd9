#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A read-only, file-backed stand-in for the Windows certificate stores. The
// stores live under one root folder (a setting; by default the folder named
// by TS_CERTSTORE_ROOT, else ~/.tessaro/certstores):
//
//   <root>/CurrentUser/{MY,CA,ROOT,AddressBook}/
//   <root>/LocalMachine/{MY,CA,ROOT,AddressBook}/
//
// Each certificate is one file (DER, or PEM with one or more certificates;
// extensions .der .cer .crt .pem). A private key may sit beside it under the
// same base name with the extension .key (PKCS#1 or unencrypted PKCS#8, DER
// or PEM); a file <base>.noexport beside it marks the key as one that may be
// used but not handed out. The local machine's ROOT store also lists the
// certificates of the system CA bundle (a setting; Debian's ca-certificates
// by default), so trust works without setting anything up.
//
// This layer only reads files; reading the certificates themselves is the
// public-key library's work.
namespace tessaro::platform {

// How long a file is and when it was last changed: a file whose stamp is
// the same as before need not be read again.
struct FileStamp {
    uint64_t size = 0;
    int64_t modified = 0; // nanoseconds since 1970
    bool operator==(const FileStamp&) const = default;
};

// One certificate file of a store with its key file and marker.
struct StoreFile {
    std::string path;      // the certificate file
    std::string certBytes; // its contents, DER or PEM
    std::string keyPath;   // the key file, when there is one
    std::string keyBytes;  // its contents
    bool keyNotExportable = false;
    // The system CA bundle's entry: its stamp, taken before it was read;
    // `unchanged` when the caller holds that very version already (then
    // certBytes stays empty).
    bool isBundle = false;
    FileStamp stamp;
    bool unchanged = false;
};

void setCertStoreRoot(const std::string& path);
std::string certStoreRoot();

// The CA bundle listed by the local machine's ROOT store; empty for none.
void setSystemCaBundle(const std::string& path);
std::string systemCaBundle();

// The files of one store, sorted by file name (the bundle last). False when
// the store folder does not exist (and there is no bundle to list).
// heldBundle: the bundle's entry as the caller read it before (path and
// stamp); the bundle is not read again while both are the same.
[[nodiscard]] bool readCertStore(bool localMachine, const std::string& storeName,
                                 std::vector<StoreFile>& out,
                                 const StoreFile* heldBundle = nullptr);

} // namespace tessaro::platform
