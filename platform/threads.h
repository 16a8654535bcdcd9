#pragma once

namespace tessaro::platform {

// Starts fn(arg) on a new thread of default stack size that nobody joins;
// false when no thread could be started (fn is then not called).
bool startDetachedThread(void (*fn)(void*), void* arg);

} // namespace tessaro::platform
