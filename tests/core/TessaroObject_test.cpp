#include "core/TessaroObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tessaro;

TEST(TessaroObject, SerialNumbersCountUpByOne) {
    TessaroObject a;
    TessaroObject b;
    EXPECT_GE(a.serialNumber(), 100u);
    EXPECT_EQ(b.serialNumber(), a.serialNumber() + 1);
    TessaroObject c(a);
    EXPECT_EQ(c.serialNumber(), b.serialNumber() + 1);
}

TEST(TessaroCritSec, IsReentrantAndDestructionWaitsForHolder) {
    auto* cs = new TessaroCritSec;
    cs->enterCriticalSection();
    cs->enterCriticalSection(); // the holder may enter again
    cs->leaveCriticalSection();
    cs->leaveCriticalSection();

    std::atomic<bool> held{false}, released{false};
    std::thread t([&] {
        CritSecExitor lock(*cs);
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        released = true;
    });
    while (!held) std::this_thread::yield();
    delete cs; // must wait for the other thread to leave
    EXPECT_TRUE(released.load());
    t.join();
}

TEST(Breadcrumbs, NamesInLogOrder) {
    EXPECT_STREQ(breadcrumbs::name(Breadcrumb::ClsZipGcp), "ClsZipGcp");
    EXPECT_STREQ(breadcrumbs::name(Breadcrumb::ProgressMonGCP), "ProgressMonGCP");
    breadcrumbs::set(Breadcrumb::InflateGCP, 7);
    EXPECT_EQ(breadcrumbs::get(Breadcrumb::InflateGCP), 7);
    breadcrumbs::clearAll();
    EXPECT_EQ(breadcrumbs::get(Breadcrumb::InflateGCP), 0);
}
