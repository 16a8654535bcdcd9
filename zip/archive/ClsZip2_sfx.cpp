// Writing a self-extracting executable: the stub image (with its icon
// replaced when the settings name one) followed by the payload.

#include "core/log/LogBase.h"
#include "core/os/PathPolicy.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "zip/archive/ClsZip2.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/progress/ZipCallback.h"
#include "zip/read/MemoryDataPool.h"
#include "zip/sfx/ExeImage.h"
#include "zip/sfx/SfxConfig.h"
#include "zip/sfx/SfxRuntime.h"
#include "zip/sfx/SimpleArchive.h"

#include <vector>

namespace tessaro {

SfxConfig& ClsZip2::sfxConfig() {
    if (!m_sfxConfig) m_sfxConfig.reset(new SfxConfig());
    return *m_sfxConfig;
}

bool ClsZip2::WriteExe(const XString& path, ProgressEvent* progress) {
    ClsOperation op(*this, "WriteExe");
    LogBase& lg = log();
    lg.LogData("exePath", path.getUtf8());
    if (refuseAfterFailedOpen(lg) || refuseDamagedWrite(lg)) return op.finish(false);
    // Written beside its name, which it takes only once whole: a failed
    // write leaves the program that stood there as it was. Its records are
    // completed by seeking back, so a device or a pipe is refused.
    StagedFile staged;
    if (!staged.beginAtPath(path, &lg, StagedFile::NonFile::Refused)) return op.finish(false);
    bool ok = writeExeHousing(staged.output(), progress, lg);
    // A write error anywhere shows here, even where the writers let it pass.
    if (staged.output().writeFailed()) {
        lg.LogError("Failed to write the EXE file.");
        ok = false;
    }
    if (ok)
        ok = staged.commit(&lg);
    else
        staged.abandon();
    return op.finish(ok);
}

bool ClsZip2::writeExeHousing(Output& out, ProgressEvent* progress, LogBase& lg) {
    MemoryDataPool::Scope pool;
    HoldRoots roots(*this);
    ZipCallback* events = dynamic_cast<ZipCallback*>(progress);
    if (events) {
        events->m_writePhase = true;
        events->WriteStart();
    }
    const bool encrypt = m_passwordProtect || m_encryption != 0;
    DataBuffer stub;
    if (!SfxRuntime::getRuntimeExe(stub, lg)) return false;
    lg.LogDataLong("SfxRuntimeSize", int32_t(stub.getSize()));

    StringBuffer icon;
    sfxConfig().getIconFile(icon);
    if (icon.getSize()) {
        // The image is edited in memory: no temporary copies of it are needed.
        std::unique_ptr<ExeImage> img = ExeImage::loadBytes(stub.getData(), stub.getSize(), lg);
        if (!img) {
            lg.LogError("Failed to load EXE image.");
            lg.LogInfo("Proceeding without custom icon...");
        } else if (!img->replaceIcon(icon.getString(), 0, lg)) {
            lg.LogError("Failed to use custom icon");
            lg.LogData("iconFile", icon.getString());
        } else {
            std::vector<uint8_t> edited;
            if (!img->build(edited, lg)) return false;
            stub.clear();
            stub.append(edited.data(), uint32_t(edited.size()));
        }
    }
    XString pw;
    get_EncryptPassword(pw);
    const bool ok =
        writeSfxPayload(stub, out, encrypt, m_encryptKeyLength, pw.getUtf8(), progress, lg);
    pw.secureClear();
    if (events) events->WriteFinish();
    return ok;
}

bool ClsZip2::writeSfxPayload(const DataBuffer& stub, Output& out, bool encrypt, int keyBits,
                              const char* passwordUtf8, ProgressEvent* progress, LogBase& lg) {
    SimpleArchive a;
    a.setOutput(&out);
    if (encrypt) a.setEncryption(true, keyBits == 0 ? 128 : keyBits, passwordUtf8);
    if (out.writeRaw(stub.getData(), 1, stub.getSize(), lg) != stub.getSize()) return false;
    if (!a.writeMarker()) return false;
    if (encrypt && (!passwordUtf8 || !*passwordUtf8)) {
        lg.LogError("Need password to write encrypted EXE");
        return false;
    }
    if (!a.writeHeader()) {
        lg.LogError("Failed to write header.");
        return false;
    }
    SfxConfig& cfg = sfxConfig();
    cfg.setEncryption(encrypt);
    cfg.setKeyLength(m_encryptKeyLength);
    StringBuffer xml;
    cfg.getXml(xml);
    lg.LogData("xmlConfig", xml.getString());
    if (!a.addNameValue("xmlConfig", xml) || !a.endNameValuePairs() || !a.writePasswordCheck()) {
        lg.LogError("Failed to write the settings.");
        return false;
    }
    StringBuffer url;
    cfg.getUrl(url);
    bool ok = true;
    if (url.getSize()) {
        lg.LogData("UnzipFromUrl", url.getString());
    } else {
        int64_t total = 0;
        for (int32_t i = 0; i < m_entries.getSize(); ++i)
            if (ClsZipEntry2* e = entryAt(i)) total += int64_t(e->getUncompressedSize());
        ProgressMonitor pm(progress, 0);
        pm.reset(total);
        for (int32_t i = 0; i < m_entries.getSize() && ok; ++i) {
            ClsZipEntry2* e = entryAt(i);
            if (!e || !e->addToSfxArchive(a, &pm, lg)) {
                lg.LogError(
                    ("Failed to append " + std::to_string(i + 1) + "th file/directory to EXE.")
                        .c_str());
                StringBuffer name;
                if (e) e->getFileName(name);
                lg.LogData("fileOrDirName", name.getString());
                ok = false;
            }
        }
        pm.finish();
    }
    // Without its end record the stub takes the payload for a cut one.
    if (!a.writeEndRecord()) {
        lg.LogError("Failed to write the end record.");
        ok = false;
    }
    return ok;
}

} // namespace tessaro
