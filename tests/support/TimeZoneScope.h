#pragma once
// Sets the process's time zone (TZ) for the life of a scope, a test or a
// fixture, and puts the one it found back afterwards, also when the test
// fails.
#include <cstdlib>
#include <string>
#include <time.h>

namespace tessaro::testhelp {

class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* tz) {
        const char* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        set(tz);
    }
    ~TimeZoneScope() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

    // Another zone within the same scope.
    void set(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

} // namespace tessaro::testhelp
