/*
 * Keeps one error code per thread and translates between errno values, Windows-numbered codes and
 * English message texts. A failing call passes its errno to setLastErrorFromErrno, which maps it
 * through errorFromErrno and stores the result; getLastError reads it back on the same thread, and
 * errorMessageText finds the words for a code. An errno that has no row in the map travels inside
 * the code itself, marked by kErrnoCodeBit, so the text lookup can recover it later. Both tables
 * are constant, which leaves the per-thread code as the sole mutable state and makes locks
 * unnecessary.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>

namespace tessaro::platform {

namespace {

// A failure on one thread cannot overwrite the code another thread is about to read. The value
// stays until the next store on the same thread, so an old failure can still be here after a later
// call succeeded.
thread_local uint32_t t_lastError = 0;

// One row of the message table. The text is a string literal, so the pointer errorMessageText
// hands out stays valid for the life of the program.
struct MessageEntry {
    uint32_t code;
    const char* text;
};

// Texts end with CR LF like the system message tables, so callers that trim
// see the same thing on every platform.
const MessageEntry kMessages[] = {
    {kErrorSuccess, "The operation completed successfully.\r\n"},
    {kErrorInvalidFunction, "Incorrect function.\r\n"},
    {kErrorFileNotFound, "The system cannot find the file specified.\r\n"},
    {kErrorPathNotFound, "The system cannot find the path specified.\r\n"},
    {kErrorTooManyOpenFiles, "The system cannot open the file.\r\n"},
    {kErrorAccessDenied, "Access is denied.\r\n"},
    {kErrorInvalidHandle, "The handle is invalid.\r\n"},
    {kErrorNotEnoughMemory, "Not enough storage is available to process this command.\r\n"},
    {kErrorNoMoreFiles, "There are no more files.\r\n"},
    {kErrorWriteProtect, "The media is write protected.\r\n"},
    {kErrorNotReady, "The device is not ready.\r\n"},
    {kErrorSharingViolation,
     "The process cannot access the file because it is being used by another process.\r\n"},
    {kErrorLockViolation, "The process cannot access the file because another process has "
                          "locked a portion of the file.\r\n"},
    {kErrorHandleEof, "Reached the end of the file.\r\n"},
    {kErrorNotSupported, "The request is not supported.\r\n"},
    {kErrorFileExists, "The file exists.\r\n"},
    {kErrorInvalidParameter, "The parameter is incorrect.\r\n"},
    {kErrorBrokenPipe, "The pipe has been ended.\r\n"},
    {kErrorDiskFull, "There is not enough space on the disk.\r\n"},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {kErrorDirNotEmpty, "The directory is not empty.\r\n"},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists.\r\n"},
    {kErrorFilenameTooLong, "The filename or extension is too long.\r\n"},
    {kErrorPipeNotConnected, "No process is on the other end of the pipe.\r\n"},
    {kErrorMoreData, "More data is available.\r\n"},
    {kErrorDirectory, "The directory name is invalid.\r\n"},
    {kErrorOperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request.\r\n"},
    {kErrorKeyDeleted, "Illegal operation attempted on a registry key that has been marked for "
                       "deletion.\r\n"},
    {kErrorNoUnicodeTranslation,
     "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {kErrorTimeout, "This operation returned because the timeout period expired.\r\n"},
    {kErrorCantAccessFile, "The file cannot be accessed by the system.\r\n"},
    {kErrorCantResolveFilename, "The name of the file cannot be resolved by the system.\r\n"},
    {kWsaInterrupted, "A blocking operation was interrupted.\r\n"},
    {kWsaAccess, "An attempt was made to access a socket in a way forbidden by its access "
                 "permissions.\r\n"},
    {kWsaInvalidArgument, "An invalid argument was supplied.\r\n"},
    {kWsaTooManySockets, "Too many open sockets.\r\n"},
    {kWsaWouldBlock, "A non-blocking socket operation could not be completed immediately.\r\n"},
    {kWsaInProgress, "A blocking operation is currently executing.\r\n"},
    {kWsaAlready, "An operation was attempted on a non-blocking socket that already had an "
                  "operation in progress.\r\n"},
    {kWsaNotSocket, "An operation was attempted on something that is not a socket.\r\n"},
    {kWsaMessageSize, "A message sent on a datagram socket was larger than the internal message "
                      "buffer or some other network limit.\r\n"},
    {kWsaProtocolNotSupported, "The requested protocol has not been configured into the system, "
                               "or no implementation for it exists.\r\n"},
    {kWsaAddressFamilyNotSupported,
     "An address incompatible with the requested protocol was used.\r\n"},
    {kWsaAddressInUse,
     "Only one usage of each socket address (protocol/network address/port) is normally "
     "permitted.\r\n"},
    {kWsaAddressNotAvailable, "The requested address is not valid in its context.\r\n"},
    {kWsaNetworkDown, "A socket operation encountered a dead network.\r\n"},
    {kWsaNetworkUnreachable, "A socket operation was attempted to an unreachable network.\r\n"},
    {kWsaConnectionAborted,
     "An established connection was aborted by the software in your host machine.\r\n"},
    {kWsaConnectionReset, "An existing connection was forcibly closed by the remote host.\r\n"},
    {kWsaNoBufferSpace, "An operation on a socket could not be performed because the system "
                        "lacked sufficient buffer space or because a queue was full.\r\n"},
    {kWsaIsConnected, "A connect request was made on an already connected socket.\r\n"},
    {kWsaNotConnected, "A request to send or receive data was disallowed because the socket is "
                       "not connected.\r\n"},
    {kWsaShutdown, "A request to send or receive data was disallowed because the socket had "
                   "already been shut down in that direction with a previous shutdown call.\r\n"},
    {kWsaTimedOut,
     "A connection attempt failed because the connected party did not properly respond after a "
     "period of time, or established connection failed because connected host has failed to "
     "respond.\r\n"},
    {kWsaConnectionRefused, "No connection could be made because the target machine actively "
                            "refused it.\r\n"},
    {kWsaHostDown, "A socket operation failed because the destination host was down.\r\n"},
    {kWsaHostUnreachable, "A socket operation was attempted to an unreachable host.\r\n"},
    {kWsaHostNotFound, "No such host is known.\r\n"},
    {kWsaTryAgain, "This is usually a temporary error during hostname resolution and means that "
                   "the local server did not receive a response from an authoritative server.\r\n"},
    {kWsaNoRecovery, "A non-recoverable error occurred during a database lookup.\r\n"},
    {kWsaNoData, "The requested name is valid, but no data of the requested type was found.\r\n"},
};

// One row of the errno map. Several errno values may share a code (EMFILE and ENFILE both give
// kErrorTooManyOpenFiles), so a mapped code cannot be turned back into its errno.
struct ErrnoEntry {
    int err;
    uint32_t code;
};

// The first matching row wins. On Linux EWOULDBLOCK is the same number as EAGAIN, so its row
// serves both names. ENOENT gives kErrorFileNotFound because the number alone cannot tell a
// missing file from a missing directory; failFromErrno in files.cpp looks at the path first where
// that difference matters.
const ErrnoEntry kErrnoMap[] = {
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EISDIR, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {EROFS, kErrorWriteProtect},
    {EBUSY, kErrorSharingViolation},
    {ETXTBSY, kErrorSharingViolation},
    {ENOTSUP, kErrorNotSupported},
    {EEXIST, kErrorFileExists},
    {EINVAL, kErrorInvalidParameter},
    {EPIPE, kErrorBrokenPipe},
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {EFBIG, kErrorDiskFull},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {ENAMETOOLONG, kErrorFilenameTooLong},
    {ECANCELED, kErrorOperationAborted},
    {EILSEQ, kErrorNoUnicodeTranslation},
    {ETIME, kErrorTimeout},
    {EINTR, kWsaInterrupted},
    {EWOULDBLOCK, kWsaWouldBlock},
    {EINPROGRESS, kWsaInProgress},
    {EALREADY, kWsaAlready},
    {ENOTSOCK, kWsaNotSocket},
    {EMSGSIZE, kWsaMessageSize},
    {EPROTONOSUPPORT, kWsaProtocolNotSupported},
    {EAFNOSUPPORT, kWsaAddressFamilyNotSupported},
    {EADDRINUSE, kWsaAddressInUse},
    {EADDRNOTAVAIL, kWsaAddressNotAvailable},
    {ENETDOWN, kWsaNetworkDown},
    {ENETUNREACH, kWsaNetworkUnreachable},
    {ECONNABORTED, kWsaConnectionAborted},
    {ECONNRESET, kWsaConnectionReset},
    {ENOBUFS, kWsaNoBufferSpace},
    {EISCONN, kWsaIsConnected},
    {ENOTCONN, kWsaNotConnected},
    {ESHUTDOWN, kWsaShutdown},
    {ETIMEDOUT, kWsaTimedOut},
    {ECONNREFUSED, kWsaConnectionRefused},
    {EHOSTDOWN, kWsaHostDown},
    {EHOSTUNREACH, kWsaHostUnreachable},
};

} // namespace

// Reading does not clear the code, so repeated calls give the same value until something stores a
// new one.
uint32_t getLastError() {
    return t_lastError;
}

// Takes the code as it is, with kErrorSuccess as the way to clear an earlier failure. Unlike
// errno, the stored code is not disturbed by a later system call such as close().
void setLastError(uint32_t code) {
    t_lastError = code;
}

// Only computes the code and leaves the thread's last error alone.
uint32_t errorFromErrno(int err) {
    // Zero has no row in the map; without this line it would come out as the bare marker bit and
    // look like a failure.
    if (err == 0) return kErrorSuccess;
    for (const auto& e : kErrnoMap)
        if (e.err == err) return e.code;
    // A negative number, or one that reaches the marker bit or beyond, could not be recovered from
    // the combined code, so it becomes the general kErrorInvalidFunction.
    if (err < 0 || static_cast<uint32_t>(err) >= kErrnoCodeBit) return kErrorInvalidFunction;
    // The errno lies wholly below the marker bit here, so both parts stay separable: ESPIPE, 29 on
    // Linux, becomes 0x2000001D.
    return kErrnoCodeBit | static_cast<uint32_t>(err);
}

// The errno comes in as an argument, so a caller that cleans up first must save it before a call
// such as close() can change it. Passing 0 stores kErrorSuccess.
uint32_t setLastErrorFromErrno(int err) {
    uint32_t code = errorFromErrno(err);
    t_lastError = code;
    return code;
}

const char* errorMessageText(uint32_t code) {
    for (const auto& m : kMessages)
        if (m.code == code) return m.text;
    // Clearing the marker bit gives the errno back: 0x2000001D becomes 29 again. These
    // descriptions lack the CR LF that the table's texts end with, so callers must cope with both
    // endings.
    if (code & kErrnoCodeBit) {
        // strerrordesc_np returns static English text and, unlike strerror,
        // never writes to a shared buffer.
        int err = static_cast<int>(code & ~kErrnoCodeBit);
        // The result is null for a number the C library does not know.
        return strerrordesc_np(err);
    }
    // A code with neither a row nor the marker bit, such as kWsaNotInitialised, ends here, so
    // callers need a fallback of their own.
    return nullptr;
}

} // namespace tessaro::platform
