#pragma once

// A stand-in host with plug-ins loaded, and the calls a test makes on a
// script object through it: property reads and writes, method calls, and
// values shown as text. Every value a helper is given is released by it.
#include "glue/Moa.h"
#include "host/Host.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tessaro::hosttest {

using namespace tessaro::host;
using namespace tessaro::moa;

class HostFixture : public ::testing::Test {
protected:
    // Loads each plug-in (by class name) from the build's plug-in folder.
    void loadPlugins(std::initializer_list<const char*> names) {
        std::string error;
        for (const char* p : names)
            ASSERT_TRUE(host.loadPlugin(std::string(TS_PLUGIN_DIR) + "/" + p + ".x32", error))
                << error;
    }

    // Nothing the host handed out is left.
    void expectNothingLive() {
        EXPECT_EQ(host.values().liveValues(), 0);
        EXPECT_EQ(host.liveInstances(), 0);
        EXPECT_EQ(host.calloc().liveBlocks(), 0);
    }

    IMoaMmXValue* objectOf(const MoaValue& v) {
        IMoaMmXValue* obj = nullptr;
        host.bridge().ValueToObject(&v, &obj);
        return obj;
    }

    MoaValue get(const MoaValue& target, const char* name, MoaError* err = nullptr,
                 std::vector<MoaValue> indexes = {}) {
        IMoaMmXValue* obj = objectOf(target);
        MoaValue out{0};
        MoaError e = obj->GetProperty(nullptr, host.symbol(name), (int32_t)indexes.size(),
                                      indexes.empty() ? nullptr : indexes.data(), &out);
        obj->Release();
        for (MoaValue& i : indexes)
            host.values().release(i);
        if (err) *err = e;
        return out;
    }

    MoaError set(const MoaValue& target, const char* name, MoaValue value) {
        IMoaMmXValue* obj = objectOf(target);
        MoaError e = obj->SetProperty(host.symbol(name), 0, nullptr, &value);
        obj->Release();
        host.values().release(value);
        return e;
    }

    MoaValue call(const MoaValue& target, const char* name, std::vector<MoaValue> args,
                  MoaError* err = nullptr) {
        IMoaMmXValue* obj = objectOf(target);
        std::vector<MoaValue> argv{target};
        argv.insert(argv.end(), args.begin(), args.end());
        MoaCallInfo info{};
        info.selector = host.symbol(name);
        info.nargs = (int32_t)argv.size();
        info.args = argv.data();
        MoaError e = obj->CallMethod(&info);
        obj->Release();
        for (MoaValue& a : args)
            host.values().release(a);
        if (err) *err = e;
        return info.result;
    }

    // Integers as digits, strings in quotes, objects by objectLabel, void
    // as "void"; the value is released.
    std::string show(MoaValue v) {
        std::string s = describe(v);
        host.values().release(v);
        return s;
    }

    std::string describe(const MoaValue& v) {
        HostValue* c = cellOf(v);
        if (c == nullptr) return "void";
        switch (c->kind) {
        case ValueKind::Integer:
            return std::to_string(c->integer);
        case ValueKind::String:
            return "\"" + c->text + "\"";
        case ValueKind::Object: {
            IMoaMmXValue* obj = objectOf(v);
            MoaSymbol cls = 0;
            obj->ClassName(&cls);
            obj->Release();
            return objectLabel(cls);
        }
        default:
            return "other";
        }
    }
    virtual std::string objectLabel(MoaSymbol) { return "object"; }

    // The value again, for an argument list that releases what it gets.
    MoaValue keep(const MoaValue& v) {
        host.values().addRef(v);
        return v;
    }
    MoaValue str(const char* s) { return host.values().makeString(s); }
    MoaValue num(MoaLong n) { return host.values().makeInteger(n); }

    Host host;
};

} // namespace tessaro::hosttest
