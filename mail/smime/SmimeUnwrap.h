#pragma once

#include "core/TessaroObject.h"
#include "core/containers/ExtPtrArray.h"

#include <cstdint>
#include <vector>

namespace tessaro {

class LogBase;
class MimeMessage2;
class SystemCerts;

// What unwrapping the signed and encrypted layers of a received message
// found. The two "all" flags start true and are only ever cleared, so a
// later success never hides an earlier failure.
class UnwrapInfo : public TessaroObject {
public:
    UnwrapInfo();
    ~UnwrapInfo() override;

    bool securityFound = false;
    // The message itself is signed, every signature met verifies, and every
    // signer's certificate is valid now and chains to a trusted root.
    bool allSignaturesValid = true;
    // Only that every signature layer verified (whoever signed).
    bool allSignaturesVerified = true;
    bool allDecrypted = true;
    // Signature layers of the message itself: the top, once the layers
    // around it are open.
    int32_t signedLayers = 0;
    // Signature layers inside parts of a multipart that is not signed: they
    // speak for their part only, make no signer of the message, and stay
    // shut, so that the part goes on as it came.
    int32_t signedPartLayers = 0;
    // Envelopes of the message itself that could be read. One inside a part
    // of a multipart that is not encrypted stays shut (opened, it would go
    // on in clear) and counts in encryptedPartLayers only.
    int32_t encryptedLayers = 0;
    int32_t encryptedPartLayers = 0;
    ExtPtrArray signerCerts;         // Certificate, one per signer of the message
    std::vector<bool> signerTrusted; // beside each signer: valid now and trusted
    ExtPtrArray signingTimes;        // StringBuffer, beside the signer at the same index
    ExtPtrArray decryptCerts;        // Certificate whose key opened each envelope of the message
};

// Resets the flags and counts, then unwraps the layers around the message
// in place: each layer that opens is replaced by the MIME content it
// carries. Layers inside a part are counted, never opened.
// All signatures are valid only when the message itself is signed (by the
// sender) and every signature met verifies.
void unwrapSecurityTop(MimeMessage2& node, UnwrapInfo& info, SystemCerts& certs, LogBase& log,
                       bool verbose);
void unwrapSecurity(MimeMessage2& node, UnwrapInfo& info, SystemCerts& certs, LogBase& log,
                    bool verbose);

// An application/pkcs7-mime node named as a user's PKCS#7 file
// ("report.pdf.p7m"; not the wrapper names "smime.p7m", "smime.p7s"): an
// attachment, never a layer to open.
[[nodiscard]] bool carriesUserFile(const MimeMessage2& node);

// A layer of a part that may be opened for reading: an
// application/pkcs7-mime node that is no user's file.
[[nodiscard]] bool opensForReading(const MimeMessage2& node);

// Opens such a layer in place, as far as the keys at hand and its signatures allow, for
// a reader's eyes only; true when its top opened. The node must be a copy:
// the part itself goes on as it came.
[[nodiscard]] bool openForReading(MimeMessage2& node, SystemCerts& certs);

} // namespace tessaro
