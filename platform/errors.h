#pragma once

#include <cstdint>

// The calling thread's last error and the message texts of the error codes the
// library reports. Codes are the Windows numbering (file and WinSock errors) so
// that logs and callers see the same values on every platform; POSIX errno
// values are mapped onto them where the OS layer fails.
namespace tessaro::platform {

// Error codes the library uses.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorNoMoreFiles = 18;
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorNotReady = 21;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorLockViolation = 33;
constexpr uint32_t kErrorHandleEof = 38;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBrokenPipe = 109;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorFilenameTooLong = 206;
constexpr uint32_t kErrorPipeNotConnected = 233;
constexpr uint32_t kErrorMoreData = 234;
constexpr uint32_t kErrorDirectory = 267;
constexpr uint32_t kErrorOperationAborted = 995;
constexpr uint32_t kErrorKeyDeleted = 1018;
constexpr uint32_t kErrorNoUnicodeTranslation = 1113;
constexpr uint32_t kErrorCantAccessFile = 1920;
constexpr uint32_t kErrorCantResolveFilename = 1921;
constexpr uint32_t kErrorTimeout = 1460;

// WinSock codes.
constexpr uint32_t kWsaInterrupted = 10004;
constexpr uint32_t kWsaAccess = 10013;
constexpr uint32_t kWsaInvalidArgument = 10022;
constexpr uint32_t kWsaTooManySockets = 10024;
constexpr uint32_t kWsaWouldBlock = 10035;
constexpr uint32_t kWsaInProgress = 10036;
constexpr uint32_t kWsaAlready = 10037;
constexpr uint32_t kWsaNotSocket = 10038;
constexpr uint32_t kWsaMessageSize = 10040;
constexpr uint32_t kWsaProtocolWrongType = 10041;
constexpr uint32_t kWsaProtocolNotSupported = 10043;
constexpr uint32_t kWsaSocketTypeNotSupported = 10044;
constexpr uint32_t kWsaAddressFamilyNotSupported = 10047;
constexpr uint32_t kWsaAddressInUse = 10048;
constexpr uint32_t kWsaAddressNotAvailable = 10049;
constexpr uint32_t kWsaNetworkDown = 10050;
constexpr uint32_t kWsaNetworkUnreachable = 10051;
constexpr uint32_t kWsaConnectionAborted = 10053;
constexpr uint32_t kWsaConnectionReset = 10054;
constexpr uint32_t kWsaNoBufferSpace = 10055;
constexpr uint32_t kWsaIsConnected = 10056;
constexpr uint32_t kWsaNotConnected = 10057;
constexpr uint32_t kWsaShutdown = 10058;
constexpr uint32_t kWsaTimedOut = 10060;
constexpr uint32_t kWsaConnectionRefused = 10061;
constexpr uint32_t kWsaHostDown = 10064;
constexpr uint32_t kWsaHostUnreachable = 10065;
constexpr uint32_t kWsaNotInitialised = 10093;
constexpr uint32_t kWsaProviderFailedInit = 10106;
constexpr uint32_t kWsaHostNotFound = 11001;
constexpr uint32_t kWsaTryAgain = 11002;
constexpr uint32_t kWsaNoRecovery = 11003;
constexpr uint32_t kWsaNoData = 11004;

// A POSIX errno without a counterpart above is reported as this bit plus the
// errno value; the bit keeps such codes clear of every system code.
constexpr uint32_t kErrnoCodeBit = 0x20000000;

// The calling thread's last error (0 at thread start).
uint32_t getLastError();
void setLastError(uint32_t code);

// Maps an errno value onto the codes above (0 stays 0).
uint32_t errorFromErrno(int err);
// Sets the last error from an errno value and returns the code it set.
uint32_t setLastErrorFromErrno(int err);

// The message text of a code, or null when there is none. The text is static
// and needs no freeing; it may end in white space, as system texts do.
const char* errorMessageText(uint32_t code);

} // namespace tessaro::platform
