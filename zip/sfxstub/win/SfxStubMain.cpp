// The self-extractor stub: finds the payload behind its own image, shows the
// dialogs its settings ask for, extracts, runs the setup program and passes
// its exit code on.

#include "zip/sfxstub/SfxExtractor.h"
#include "zip/sfxstub/SfxReader.h"
#include "zip/sfxstub/SfxSettings.h"
#include "zip/sfxstub/win/SfxStubIds.h"
#include "zip/sfxstub/win/SfxWin.h"

#include <commctrl.h>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <shellapi.h>
#include <shlobj.h>
#include <string>
#include <windows.h>

using namespace tessaro::sfx;

namespace {

// State shared by the free functions here, since the dialog procedures get no context argument of
// their own. Members are destroyed in reverse order, so the extractor goes before the reader it
// was built on, and the reader before the codec. Keep that order when adding members.
struct Stub {
    HINSTANCE instance = nullptr;
    HANDLE self = INVALID_HANDLE_VALUE;
    // Starts at 1 so that the percentage has a usable divisor even before readPayload stores the
    // real size.
    uint64_t selfSize = 1;
    // Created by readPayload together with the handle in self; both stay in place until the
    // process ends, because the reader is built on them.
    WinFileSource* source = nullptr;
    WinCodec codec;
    std::unique_ptr<SfxReader> reader;
    bool payloadOk = false;
    SfxSettings settings;
    // Filled from the command line or by the password dialog. Empty means that askPassword has to
    // show the dialog first.
    std::string password;
    // What runStub returns: 0 unless an extraction fails (2) or a setup program that was waited
    // for ends with its own code.
    DWORD exitCode = 0;
    LogFile log;
    std::unique_ptr<SfxExtractor> extractor;
    // The dialog holding the progress bar, or null when there is none. It is reset once that
    // dialog has ended, so that setBar sends nothing to a dead window.
    HWND barOwner = nullptr;
    int barPos = 0;
    // Set while extract is at work, to turn away a second start; mainProc clears it afterwards so
    // that the user can try again.
    bool extracting = false;
};

Stub g;

void logLine(const std::string& s) {
    g.log.write(s);
}

// Nothing may unwind out of the stub into the system code that called it (the
// dialog and window procedures, the program's entry): what throws is logged
// and ends the program with the code of a failed unzip. Called from inside a
// catch handler.
[[noreturn]] void failedInStub(const char* where) noexcept {
    const char* what = "unknown exception";
    try {
        // Rethrows the exception the caller is handling, to sort it by type here. Without an
        // active exception this would call std::terminate, hence the rule that callers sit in a
        // catch handler.
        throw;
    } catch (const std::bad_alloc&) {
        // Must be tested before std::exception, its base class, which would otherwise catch it
        // first.
        what = "out of memory";
    } catch (const std::exception& e) {
        // The text belongs to the exception object. It is still valid after this block because the
        // caller's handler keeps the same object alive.
        what = e.what();
    } catch (...) {
    }
    // Building the message allocates and may throw again, for instance when memory has run out.
    // That is swallowed so that the exit below is still reached with code 2.
    try {
        logLine(std::string("Internal error in ") + where + ": " + what + "\r\n");
    } catch (...) {
    }
    ExitProcess(2);
}

// The procedure is a template argument, so each dialog gets a plain function of its own that
// Windows can call, with no place needed to store which procedure to forward to.
template <INT_PTR(CALLBACK* Proc)(HWND, UINT, WPARAM, LPARAM)>
INT_PTR CALLBACK guardedDialog(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    try {
        return Proc(dlg, msg, wp, lp);
    } catch (...) {
        failedInStub("dialog");
    }
}

// Puts a in place of the first "%s"; further ones stay as they are, and text without one comes
// back unchanged. fmt("setup args: [%s]", "/q") gives "setup args: [/q]". The inserted text is not
// scanned, so a percent sign in a path does no harm.
std::string fmt(const char* f, const std::string& a) {
    std::string out;
    const char* p = std::strstr(f, "%s");
    if (!p) return f;
    out.assign(f, p);
    out += a;
    out += p + 2;
    return out;
}

int message(const std::string& text, const std::string& title, UINT flags = MB_OK) {
    return MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(), flags);
}

// A missing or empty setting leaves the text from the dialog resource in place, so the settings
// need to name just what they change.
void setText(HWND dlg, int id, const std::string& key) {
    if (g.settings.has(key) && !g.settings.get(key).empty())
        SetDlgItemTextW(dlg, id, widen(g.settings.get(key)).c_str());
}

void setTitle(HWND dlg, const std::string& key) {
    if (g.settings.has(key) && !g.settings.get(key).empty())
        SetWindowTextW(dlg, widen(g.settings.get(key)).c_str());
}

// Resizes when both keys are non-zero, then centres on the desktop.
void sizeAndCentre(HWND dlg, const char* wKey, const char* hKey) {
    RECT r;
    GetWindowRect(dlg, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    long kw = g.settings.getInt(wKey), kh = g.settings.getInt(hKey);
    // One key alone changes nothing: the size from the dialog resource is kept unless both are
    // positive.
    if (kw > 0 && kh > 0) {
        w = int(kw);
        h = int(kh);
    }
    RECT desk;
    GetWindowRect(GetDesktopWindow(), &desk);
    // On a 1920 by 1080 desktop a 400 by 200 dialog lands at (1920 - 400) / 2 = 760 and (1080 -
    // 200) / 2 = 440.
    SetWindowPos(dlg, nullptr, (desk.right - w) / 2, (desk.bottom - h) / 2, w, h, SWP_NOZORDER);
}

// Moves the bar forward only: after 40, a report of 35 is dropped. The position is remembered even
// without a dialog to show it.
void setBar(int percent) {
    if (percent < g.barPos) return;
    g.barPos = percent;
    if (g.barOwner) SendDlgItemMessageW(g.barOwner, IDC_BAR, PBM_SETPOS, WPARAM(percent), 0);
}

INT_PTR CALLBACK passwordProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
    switch (msg) {
    case WM_INITDIALOG:
        setTitle(dlg, "PwTitle");
        setText(dlg, IDC_CAPTION, "PwCaption");
        setText(dlg, IDOK, "PwdOkBtn");
        setText(dlg, IDCANCEL, "PwdCancelBtn");
        // 500 characters plus the terminator fill the 501 of the buffer read on OK; change both
        // together.
        SendDlgItemMessageW(dlg, IDC_PASSWORD, EM_LIMITTEXT, 500, 0);
        sizeAndCentre(dlg, "PwWidth", "PwHeight");
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wp) == IDOK) {
            wchar_t buf[501] = {};
            GetDlgItemTextW(dlg, IDC_PASSWORD, buf, 501);
            g.password = narrow(buf);
            // A plain memset on a buffer that is about to go out of scope may be optimised away;
            // this call is not.
            SecureZeroMemory(buf, sizeof buf);
            EndDialog(dlg, 1);
            return TRUE;
        }
        // The close box arrives here too, because the default dialog handling turns WM_CLOSE into
        // an IDCANCEL command.
        if (LOWORD(wp) == IDCANCEL) {
            g.password.clear();
            EndDialog(dlg, 0);
            return TRUE;
        }
        break;
    }
    return FALSE;
}

// Loops until the reader accepts a password or the user cancels. A password from the command line
// is tried first without a dialog. When it is wrong it is cleared after the message, so the next
// round asks. An owner of null is fine for the silent run.
bool askPassword(HWND owner) {
    std::string err;
    for (;;) {
        // 1 is what passwordProc returns for OK. Cancel gives 0, and a dialog that could not be
        // created also ends the loop here.
        if (g.password.empty() && DialogBoxParamW(g.instance, MAKEINTRESOURCEW(IDD_PASSWORD), owner,
                                                  guardedDialog<passwordProc>, 0) != 1)
            return false;
        if (g.reader->checkPassword(g.password, err)) {
            logLine("Password verified...\r\n");
            return true;
        }
        std::string title = g.settings.get("ErrPwdTitle"), text = g.settings.get("ErrPwdCaption");
        message(text.empty() ? "Incorrect password." : text, title.empty() ? "Error" : title,
                MB_OK | MB_ICONERROR);
        g.password.clear();
    }
}

// Lookup handed to expandVariables and used for ComSpec. False means not set; a variable that is
// set but empty gives true and an empty value.
bool envVar(const std::string& name, std::string& value) {
    std::wstring w = widen(name);
    // With no buffer the call returns the size including the terminator, the second call the
    // length without it. For the value "C:\T" that is 5, then 4, and the resize drops the extra
    // character.
    DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return false;
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(w.c_str(), v.data(), n);
    v.resize(n);
    value = narrow(v);
    return true;
}

// Path for a new unzip directory in the system temp directory: a fresh "tsz"
// temp file name (that file is deleted again) minus its extension. If no such
// name can be had, the temp directory itself.
std::string newTempDir() {
    wchar_t dir[MAX_PATH + 1] = {}, file[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH, dir);
    // A unique number of 0 makes Windows pick an unused name and create the file, which is why it
    // has to be deleted next.
    if (!GetTempFileNameW(dir, L"tsz", 0, file)) return narrow(dir);
    DeleteFileW(file);
    std::wstring f = file;
    size_t dot = f.find_last_of(L'.');
    // The dot must come after the last backslash, or a dot in a parent directory would cut the
    // path short. "C:\T\tsz1A.tmp" becomes "C:\T\tsz1A". The directory itself is made later, by
    // extract.
    if (dot != std::wstring::npos && dot > f.find_last_of(L'\\')) f.resize(dot);
    return narrow(f);
}

std::string currentDir() {
    wchar_t buf[MAX_PATH * 4] = {};
    GetCurrentDirectoryW(MAX_PATH * 4, buf);
    return narrow(buf);
}

// Looks at the first two characters only: "D:\x.exe", "\x.exe" and "/x.exe" count as absolute,
// "x.exe" and the empty string do not.
bool isAbsolute(const std::string& p) {
    return (p.size() > 1 && p[1] == ':') || (!p.empty() && (p[0] == '\\' || p[0] == '/'));
}

// Starts the configured program in dir and, if the settings ask for it, waits and takes over its
// exit code. It uses g.extractor for the undo, so extract must have set that up before. False
// means that the program could not be started.
bool runSetup(const std::string& dir) {
    std::string setup = g.settings.get("SetupExe"), args = g.settings.get("SetupExeArgs");
    const bool wait = g.settings.getBool("WaitForSetup");
    const bool autoExit = g.settings.get("AutoExit") == "1";
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    // NOCLOSEPROCESS hands back a process handle, which is needed for the wait and must be closed
    // here. NO_UI suppresses the system's own error box, as a message is shown below.
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    sei.nShow = SW_SHOWNORMAL;
    // These strings must outlive the ShellExecuteExW call, because sei holds bare pointers into
    // them.
    std::wstring file, params, wdir = widen(dir);
    // "shell" is a reserved value: the arguments are then a command line for the command
    // interpreter. Arguments "copy a b" become the parameters /c "copy a b".
    if (setup == "shell") {
        std::string comspec;
        if (!envVar("ComSpec", comspec)) comspec = "cmd.exe";
        file = widen(comspec);
        params = widen("/c \"" + args + "\"");
    } else {
        setup = normaliseDir(setup);
        // A relative program is the one extracted here, not one found on the
        // search path.
        if (!isAbsolute(setup))
            setup = dir + (dir.empty() || dir.back() == '\\' ? "" : "\\") + setup;
        file = widen(setup);
        params = widen(args);
    }
    logLine(fmt("setup filename: [%s]\r\n", narrow(file)));
    logLine(fmt("setup args: [%s]\r\n", args));
    logLine(fmt("working dir: [%s]\r\n", dir));
    sei.lpFile = file.c_str();
    sei.lpParameters = params.c_str();
    sei.lpDirectory = wdir.c_str();
    logLine(fmt("running exe: [%s]\r\n", narrow(file)));
    if (!ShellExecuteExW(&sei)) {
        g.extractor->processUndo();
        message("Failed to run " + narrow(file) + ", working dir = " + dir +
                    " (check to see if this file is in the EXE)",
                "Error", MB_OK | MB_ICONERROR);
        return false;
    }
    // Ends the stub at once with code 0, before any wait or undo. For that reason extract switches
    // the cleanup off when AutoExit is "1".
    if (autoExit) ExitProcess(0);
    // ShellExecuteExW can succeed without giving a process handle, and then there is nothing to
    // wait for.
    if (wait && sei.hProcess) {
        logLine("waiting for setup EXE to complete...\r\n");
        WaitForSingleObject(sei.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(sei.hProcess, &code);
        g.exitCode = code;
        logLine("GetExitCodeProcess: exitCode = " + std::to_string(code) + "\r\n");
        // The undo has to come after the wait, since the program may be using the extracted files
        // until it ends.
        g.extractor->processUndo();
    } else {
        logLine("NOT waiting for setup EXE to complete...\r\n");
    }
    if (sei.hProcess) CloseHandle(sei.hProcess);
    return true;
}

// The extraction with everything around it; dlg is the dialog that shows
// progress (or none).
bool extract(HWND dlg) {
    // Message boxes here have no owner window, so a dialog behind them still receives commands.
    // The flag keeps those from starting a second extraction inside the first.
    if (!g.payloadOk || g.extracting) return false;
    g.extracting = true;
    if (dlg) EnableWindow(GetDlgItem(dlg, IDC_UNZIP), FALSE);
    // Asked before any directory is made, so cancelling leaves nothing on the disk.
    if (g.settings.getBool("Encryption") && !askPassword(dlg)) {
        logLine("Password is incorrect.\r\n");
        if (dlg) EndDialog(dlg, 0);
        PostQuitMessage(0);
        return false;
    }
    const bool debug = g.settings.getBool("Debug");
    std::string dir = g.settings.get("UnzipDir");
    logLine(fmt("unzipDir = [%s]\r\n", dir));
    // Variables are expanded first, so that the separators in their values are normalised too. If
    // nothing is left, a new temp directory is used.
    dir = normaliseDir(expandVariables(dir, envVar));
    if (dir.empty()) dir = newTempDir();
    logLine(fmt("Final unzip dir: [%s]...\r\n", dir));
    // Lives on this stack frame while the extractor kept in g refers to it. Use g.extractor only
    // while extract is running, as runSetup does.
    WinFs fs;
    // A debug run makes no directory, leaves the current one alone and, further down, starts no
    // setup program.
    if (!debug) {
        std::vector<std::string> created;
        std::string err;
        if (!fs.makeDirs(dir, created, err)) {
            message("Failed to ensure dir exists: " + dir, "Error", MB_OK | MB_ICONERROR);
            PostQuitMessage(0);
            return false;
        }
        logLine(fmt("Setting CWD [%s]\r\n", dir));
        if (!SetCurrentDirectoryW(widen(dir).c_str())) {
            message("Failed to set current dir: " + dir, "Error", MB_OK | MB_ICONERROR);
            PostQuitMessage(0);
            return false;
        }
    }
    // Cleaning up makes sense only if the stub outlasts the setup program. Without a wait, or with
    // AutoExit, the files would be removed while still needed, so both cases turn it off and log
    // why.
    bool cleanup = g.settings.getBool("Cleanup");
    if (cleanup && !g.settings.getBool("WaitForSetup")) {
        logLine("Not cleaning up: not waiting for the setup program.\r\n");
        cleanup = false;
    }
    if (cleanup && g.settings.get("AutoExit") == "1") {
        logLine("Not cleaning up: AutoExit is set.\r\n");
        cleanup = false;
    }
    g.extractor.reset(new SfxExtractor(*g.reader, fs));
    SfxExtractor& x = *g.extractor;
    x.setBaseDir(dir);
    x.setDebug(debug);
    x.setVerbose(g.settings.getBool("Verbose"));
    x.setCollectUndo(cleanup);
    x.setLogger(logLine);
    // Progress is measured against the size of the whole executable: 50,000,000 of 200,000,000
    // bytes gives 25. The multiplication is done in 64 bits, before the division, to keep the
    // fraction.
    x.setProgress([](uint64_t n) { setBar(int(n * 100 / (g.selfSize ? g.selfSize : 1))); });
    std::string err;
    if (!x.extractAll(err)) {
        // Undone before the message box, so nothing half extracted stays around while the box
        // waits for an answer.
        x.processUndo();
        logLine(err + "\r\n");
        message(err, "Error", MB_OK | MB_ICONERROR);
        g.exitCode = 2;
        return false;
    }
    logLine("Unzip complete...\r\n");
    if (dlg && g.barOwner == dlg) SetDlgItemTextW(dlg, IDC_CAPTION, L"Finished unzipping.");
    // The last progress report need not have come to 100, so the bar is filled here.
    setBar(100);
    // runSetup does its own undo, timed to the end of the program. With no program to run, the
    // undo follows at once.
    if (!g.settings.get("SetupExe").empty() && !debug) return runSetup(dir);
    x.processUndo();
    return true;
}

// Closing any dialog ends the program.
INT_PTR endAndQuit(HWND dlg) {
    EndDialog(dlg, 0);
    PostQuitMessage(0);
    return TRUE;
}

INT_PTR CALLBACK finishedProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
    switch (msg) {
    case WM_INITDIALOG:
        setTitle(dlg, "FinTitle");
        setText(dlg, IDC_CAPTION, "FinCaption");
        setText(dlg, IDC_FIN_OK, "FinOkBtn");
        sizeAndCentre(dlg, "FinWidth", "FinHeight");
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wp) == IDC_FIN_OK || LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
            return endAndQuit(dlg);
        }
        break;
    case WM_CLOSE:
        return endAndQuit(dlg);
    }
    return FALSE;
}

void showFinished() {
    DialogBoxParamW(g.instance, MAKEINTRESOURCEW(IDD_FINISHED), nullptr,
                    guardedDialog<finishedProc>, 0);
}

INT_PTR CALLBACK progressProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
    // Further timer ticks may already be queued when the timer is killed, so this flag lets just
    // the first one start the extraction.
    static bool started = false;
    switch (msg) {
    case WM_INITDIALOG:
        g.barOwner = dlg;
        setTitle(dlg, "ProgressTitle");
        setText(dlg, IDC_CAPTION, "ProgressCaption");
        SendDlgItemMessageW(dlg, IDC_BAR, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
        sizeAndCentre(dlg, "ProgressWidth", "ProgressHeight");
        // Extraction runs on this same thread and blocks it. Starting from a timer 200 ms later,
        // not from here, lets the dialog appear first.
        SetTimer(dlg, 1, 200, nullptr);
        logLine("Created progress dialog...\r\n");
        return TRUE;
    case WM_TIMER:
        PostMessageW(dlg, WM_COMMAND, IDC_PROGRESS_TICK, 0);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wp) == IDC_PROGRESS_TICK && !started) {
            started = true;
            KillTimer(dlg, 1);
            extract(dlg);
            EndDialog(dlg, 0);
            g.barOwner = nullptr;
            if (g.settings.getBool("ShowFin"))
                showFinished();
            else
                PostQuitMessage(0);
            return TRUE;
        }
        if (LOWORD(wp) == IDCANCEL) {
            return endAndQuit(dlg);
        }
        break;
    case WM_CLOSE:
        return endAndQuit(dlg);
    }
    return FALSE;
}

// Puts the chosen folder into the directory field. Cancelling, or choosing something without a
// file system path, leaves the field as it was.
void browse(HWND dlg) {
    BROWSEINFOW bi{};
    bi.hwndOwner = dlg;
    bi.lpszTitle = L"Please select a folder.";
    bi.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    PIDLIST_ABSOLUTE pidl = SHBrowseForFolderW(&bi);
    if (!pidl) return;
    wchar_t path[MAX_PATH] = {};
    if (SHGetPathFromIDListW(pidl, path)) SetDlgItemTextW(dlg, IDC_DIR, path);
    // The shell allocates the item list and leaves it to the caller to free.
    CoTaskMemFree(pidl);
}

INT_PTR CALLBACK mainProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
    switch (msg) {
    case WM_INITDIALOG: {
        g.barOwner = dlg;
        // The directory offered is the first one available of UnzipDir (the text "null" counts as
        // empty), a new temp directory if AutoTemp is on, DefaultDir, and the current directory.
        std::string dir = g.settings.get("UnzipDir");
        if (dir == "null") dir.clear();
        if (dir.empty() && g.settings.getBool("AutoTemp")) {
            dir = newTempDir();
            g.settings.set("UnzipDir", dir);
        }
        if (dir.empty()) dir = g.settings.get("DefaultDir");
        if (dir.empty()) dir = currentDir();
        SetDlgItemTextW(dlg, IDC_DIR, widen(dir).c_str());
        setTitle(dlg, "MainTitle");
        setText(dlg, IDC_CAPTION, "MainCaption");
        // MainUnzipLabel switches the whole group: without it the button texts are ignored even
        // when they are set.
        if (!g.settings.get("MainUnzipLabel").empty()) {
            setText(dlg, IDC_UNZIP_LABEL, "MainUnzipLabel");
            setText(dlg, IDC_UNZIP, "MainUnzipBtn");
            setText(dlg, IDCANCEL, "MainCloseBtn");
            setText(dlg, IDC_BROWSE, "MainBrowseBtn");
        }
        SendDlgItemMessageW(dlg, IDC_BAR, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
        long w = g.settings.getInt("MainWidth"), h = g.settings.getInt("MainHeight");
        sizeAndCentre(dlg, "MainWidth", "MainHeight");
        if (w > 0 && h > 0) {
            // The buttons follow the right edge of a resized dialog. For a width of 500 they start
            // at 414 and end at 489. The resource layout stays when no size is set.
            SetWindowPos(GetDlgItem(dlg, IDC_UNZIP), nullptr, int(w - 86), 11, 75, 25,
                         SWP_NOZORDER);
            SetWindowPos(GetDlgItem(dlg, IDCANCEL), nullptr, int(w - 86), 41, 75, 25, SWP_NOZORDER);
        }
        logLine("Created main dialog...\r\n");
        return TRUE;
    }
    case WM_COMMAND:
        switch (LOWORD(wp)) {
        case IDC_BROWSE:
            browse(dlg);
            return TRUE;
        case IDC_UNZIP: {
            wchar_t buf[MAX_PATH * 4] = {};
            GetDlgItemTextW(dlg, IDC_DIR, buf, MAX_PATH * 4);
            std::string dir = trim(narrow(buf));
            if (dir.empty()) {
                message("Please enter an unzip directory.", "Warning", MB_OK | MB_ICONWARNING);
                return TRUE;
            }
            // extract reads the directory from the settings, not from the dialog, so what the user
            // typed must be stored first.
            g.settings.set("UnzipDir", dir);
            bool ok = extract(dlg);
            g.extracting = false;
            SetDlgItemTextW(dlg, IDC_STATUS, ok ? L"Finished!" : L"Error!");
            setBar(100);
            if (ok && g.settings.getBool("ShowFin")) {
                EndDialog(dlg, 0);
                g.barOwner = nullptr;
                showFinished();
            }
            return TRUE;
        }
        case IDCANCEL:
            return endAndQuit(dlg);
        }
        break;
    case WM_CLOSE:
        return endAndQuit(dlg);
    }
    return FALSE;
}

LRESULT CALLBACK windowSteps(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

// A missing string resource gives an empty string, because the buffer starts out zeroed.
std::string loadString(UINT id) {
    wchar_t buf[256] = {};
    LoadStringW(g.instance, id, buf, 255);
    return narrow(buf);
}

// Opens the running program's own file, sets up the reader on it and loads the settings from the
// payload. On failure err says why; it cannot be logged yet, as the log file is opened later.
bool readPayload(std::string& err) {
    wchar_t path[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    g.self = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (g.self == INVALID_HANDLE_VALUE) {
        err = "Failed to open EXE: " + narrow(path);
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(g.self, &size)) {
        err = "Failed to get file size.";
        return false;
    }
    g.selfSize = uint64_t(size.QuadPart);
    g.source = new WinFileSource(g.self);
    g.reader.reset(new SfxReader(*g.source, g.codec));
    if (!g.reader->open(err)) return false;
    // A missing "xmlConfig" entry and one that does not parse are reported alike.
    const std::string* xml = g.reader->pair("xmlConfig");
    if (!xml || !g.settings.loadXml(*xml)) {
        err = "Failed to read internal args.";
        return false;
    }
    return true;
}

// The command line after the program's own name.
std::string argumentsText() {
    std::wstring line = GetCommandLineW();
    size_t i = 0;
    // A quoted name may hold spaces, so it ends at the next quote: "C:\My App\x.exe" -a leaves -a.
    // If the closing quote is missing, the whole line counts as the name and the result is empty.
    if (!line.empty() && line[0] == L'"') {
        i = line.find(L'"', 1);
        i = i == std::wstring::npos ? line.size() : i + 1;
    } else {
        while (i < line.size() && line[i] != L' ' && line[i] != L'\t')
            ++i;
    }
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t'))
        ++i;
    return narrow(line.substr(i));
}

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) noexcept {
    try {
        return windowSteps(w, msg, wp, lp);
    } catch (...) {
        failedInStub("window");
    }
}

int runStub(HINSTANCE instance) {
    g.instance = instance;
    // Registers the progress bar class. A dialog template that uses a class not yet registered
    // cannot be created.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    std::string title = loadString(IDS_WINDOW_TITLE), cls = loadString(IDS_WINDOW_CLASS);
    // A window class cannot be registered under an empty name.
    if (cls.empty()) cls = "SELFEXTRACT";
    std::wstring wcls = widen(cls);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_SFXSTUB));
    wc.lpszClassName = wcls.c_str();
    RegisterClassExW(&wc);
    HWND hidden = CreateWindowExW(0, wcls.c_str(), widen(title).c_str(), WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, instance, nullptr);

    std::string err;
    const std::string args = argumentsText();
    // The order matters: the payload fills the settings first, then the command line is applied to
    // them. The log path comes from the command line, so a payload error waits in err until the
    // log is open.
    g.payloadOk = readPayload(err);
    CommandLineResult cl = applyCommandLine(args, g.settings);
    if (!cl.password.empty()) g.password = cl.password;
    if (!cl.logPath.empty()) {
        g.log.open(cl.logPath);
        logLine(fmt("command line: %s\r\n", cl.masked));
        if (!cl.report.empty()) logLine(cl.report);
    }
    if (!hidden) {
        logLine("Failed to create Window.\r\nInitInstance failed.\r\n");
        return 1;
    }
    if (!g.payloadOk) {
        // Nothing can be extracted: say why and end with a failure code.
        logLine(err + "\r\n");
        message(err, "Error", MB_OK | MB_ICONERROR);
        return 2;
    }
    std::string ver = g.settings.get("VersionCreatedBy");
    logLine(fmt("Created by version %s\r\n", ver.empty() ? "prior to 14.3.0" : ver));
    logLine("Initialization finished.\r\n");

    // Runs without the main dialog only if a directory can be had unasked. With ShowMain and
    // AutoTemp off and UnzipDir empty, the user still gets the main dialog.
    if (!g.settings.getBool("ShowMain") &&
        (g.settings.getBool("AutoTemp") || !g.settings.get("UnzipDir").empty())) {
        if (g.settings.getBool("ShowProgress")) {
            logLine("Showing progress dialog...\r\n");
            DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_PROGRESS), nullptr,
                            guardedDialog<progressProc>, 0);
        } else {
            logLine("Automatically unzipping...\r\n");
            if (extract(nullptr) && g.settings.getBool("ShowFin")) showFinished();
        }
    } else {
        logLine("Showing main dialog...\r\n");
        DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr, guardedDialog<mainProc>, 0);
    }
    logLine("Closing log from WinMain.\r\n");
    logLine("exitCode = " + std::to_string(g.exitCode) + "\r\n");
    return int(g.exitCode);
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    try {
        return runStub(instance);
    } catch (...) {
        failedInStub("WinMain");
    }
}
