/*
 * Implements the stub's Windows layer: text conversion, reading the payload, MD5, writing the
 * extracted files and the log. Paths and messages are UTF-8 outside and are widened just before
 * each system call. An extracted file goes through createFile, writeFile and closeFile, tied
 * together by a number that indexes the table of open files. It is written under a temporary name
 * and moved to its real one on closing, so an interrupted extraction does not leave a partial file
 * under the real name.
 */
#include "zip/sfxstub/win/SfxWin.h"

#include <wincrypt.h>

namespace tessaro::sfx {

std::wstring widen(const std::string& s) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (s.empty()) return std::wstring();
    // The first call just measures. As the length is passed explicitly, no terminator is counted,
    // and n is exactly the size of the result.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string lastErrorText(DWORD code) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION)
        return "The file is being used by another process.";
    wchar_t buf[512] = {};
    // IGNORE_INSERTS is needed because no arguments are supplied for placeholders in system
    // messages. An unknown code leaves the buffer, and so the result, empty.
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   buf, 511, nullptr);
    return narrow(buf);
}

// The end of the file is not an error: the call succeeds with got set to 0. One read must stay
// below 4 GB, as the size is passed in 32 bits.
bool WinFileSource::read(uint8_t* out, size_t n, size_t& got) {
    DWORD r = 0;
    if (!ReadFile(m_h, out, DWORD(n), &r, nullptr)) return false;
    got = r;
    return true;
}

void WinCodec::md5(const uint8_t* data, size_t n, uint8_t out[16]) {
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    DWORD len = 16;
    // VERIFYCONTEXT asks for a provider without a stored key container, which hashing does not
    // need.
    if (CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        if (CryptCreateHash(prov, CALG_MD5, 0, 0, &hash)) {
            CryptHashData(hash, data, DWORD(n), 0);
            CryptGetHashParam(hash, HP_HASHVAL, out, &len, 0);
            CryptDestroyHash(hash);
        }
        CryptReleaseContext(prov, 0);
    }
}

// Creates each missing level from the root down. created receives just the directories made here,
// outermost first, so a caller can tell them from those that existed.
bool WinFs::makeDirs(const std::string& path, std::vector<std::string>& created, std::string& err) {
    std::wstring w = widen(path);
    size_t start = 0;
    // Skip the root: "C:\" or "\\server\share\".
    if (w.size() >= 2 && w[1] == L':')
        start = 3;
    else if (w.compare(0, 2, L"\\\\") == 0) {
        size_t s = w.find(L'\\', 2);
        start = s == std::wstring::npos ? w.size() : w.find(L'\\', s + 1);
        if (start == std::wstring::npos) start = w.size();
    }
    // The end of the string counts as a separator, so the last level is handled as well. "C:\a\b"
    // starts at 3 and tries "C:\a" at 4 and "C:\a\b" at 6.
    for (size_t i = start; i <= w.size(); ++i) {
        if (i != w.size() && w[i] != L'\\' && w[i] != L'/') continue;
        std::wstring part = w.substr(0, i);
        if (part.empty() || part.back() == L':') continue;
        DWORD a = GetFileAttributesW(part.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) continue;
        if (!CreateDirectoryW(part.c_str(), nullptr)) {
            DWORD e = GetLastError();
            // The name may have been created by someone else since the check above; that is no
            // failure, but it is not listed as ours either.
            if (e != ERROR_ALREADY_EXISTS) {
                err = lastErrorText(e);
                return false;
            }
            continue;
        }
        created.push_back(narrow(part));
    }
    return true;
}

int WinFs::createFile(const std::string& path, bool hidden, std::string& err) {
    // Written beside its name, which it takes once whole (closeFile).
    const std::wstring w = widen(path);
    const std::wstring stem = w + L".tsx" + std::to_wstring(GetCurrentProcessId()) + L"_";
    for (int i = 0; i < 100; ++i) {
        std::wstring temp = stem + std::to_wstring(i);
        // CREATE_NEW fails if the name exists, so a leftover is not overwritten and the next
        // number is tried. For "a.txt" in process 1234 the first name is "a.txt.tsx1234_0".
        HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            m_open[++m_next] = {h, w, temp};
            return m_next;
        }
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
            err = lastErrorText(e);
            return -1;
        }
    }
    err = "No free name beside the file.";
    return -1;
}

bool WinFs::writeFile(int handle, const uint8_t* data, size_t n) {
    auto it = m_open.find(handle);
    if (it == m_open.end()) return false;
    DWORD done = 0;
    // A write that stores fewer bytes than asked for counts as failed.
    return WriteFile(it->second.handle, data, DWORD(n), &done, nullptr) && done == n;
}

bool WinFs::closeFile(int handle, uint64_t t, uint32_t attributes, bool keepAttributes, bool keep,
                      std::string& err) {
    auto it = m_open.find(handle);
    if (it == m_open.end()) return false;
    const OpenFile f = it->second;
    // The entry goes first, so the number is used up whatever happens below.
    m_open.erase(it);
    FILETIME ft{DWORD(t), DWORD(t >> 32)};
    // The time needs the open handle, while the move must wait until it is closed, because the
    // file was opened without sharing.
    if (keep) SetFileTime(f.handle, &ft, &ft, &ft);
    bool ok = CloseHandle(f.handle) != 0;
    if (!ok) err = lastErrorText(GetLastError());
    if (ok && keep && !MoveFileExW(f.temp.c_str(), f.path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        err = lastErrorText(GetLastError());
        ok = false;
    }
    if (!ok || !keep) {
        DeleteFileW(f.temp.c_str());
        // Discarding a file reports success; a file that should have been kept but could not be
        // reports failure.
        return !keep;
    }
    if (!keepAttributes) SetFileAttributesW(f.path.c_str(), attributes);
    return true;
}

void WinFs::setDirTime(const std::string& path, uint64_t t) {
    // Windows opens a directory only with BACKUP_SEMANTICS. Call this after the directory's
    // contents are written, since adding entries changes its time again.
    HANDLE h =
        CreateFileW(widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    FILETIME ft{DWORD(t), DWORD(t >> 32)};
    SetFileTime(h, &ft, &ft, &ft);
    CloseHandle(h);
}

bool WinFs::removeFile(const std::string& path) {
    std::wstring w = widen(path);
    // A read-only file cannot be deleted, so its attributes are reset first.
    SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(w.c_str()) != 0;
}

bool WinFs::removeDir(const std::string& path) {
    // Fails on a directory that is not empty, so files added by others stay.
    return RemoveDirectoryW(widen(path).c_str()) != 0;
}

void LogFile::open(const std::string& path) {
    m_path = widen(path);
    HANDLE h = CreateFileW(m_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // An empty path turns each later write into a no-op, so the stub runs on without a log.
        m_path.clear();
        return;
    }
    CloseHandle(h);
}

void LogFile::write(const std::string& line) {
    if (m_path.empty()) return;
    // Append access puts each line at the end of the file, and OPEN_ALWAYS makes the file again if
    // it was deleted meanwhile.
    HANDLE h = CreateFileW(m_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    DWORD done = 0;
    WriteFile(h, line.data(), DWORD(line.size()), &done, nullptr);
    CloseHandle(h);
}

} // namespace tessaro::sfx
