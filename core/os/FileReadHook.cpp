#include "core/os/FileReadHook.h"

#include <atomic>

namespace tessaro {

namespace {
std::atomic<FileReadHook> g_hook{nullptr};
void* g_context = nullptr;
} // namespace

void setFileReadHook(FileReadHook hook, void* context) {
    g_hook.store(nullptr);
    g_context = context;
    g_hook.store(hook);
}

void fileBlockRead(platform::FileHandle handle) {
    if (FileReadHook hook = g_hook.load(std::memory_order_relaxed)) hook(handle, g_context);
}

} // namespace tessaro
