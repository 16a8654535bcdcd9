#pragma once

// A stand-in host with plug-ins loaded, and the few moves a test makes on a
// script value: read, write and call a member, build arguments, and show a
// result as text. Each plug-in's test derives its fixture from this one.

#include "glue/Moa.h"
#include "glue/PluginClass.h"
#include "host/Host.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tessaro::hosttest {

using namespace tessaro::host;
using namespace tessaro::moa;

class HostFixture : public ::testing::Test {
protected:
    // Loads the named plug-ins (TS_PLUGIN_DIR/<name>.x32); a failure fails the test.
    void loadPlugins(std::initializer_list<const char*> names) {
        loadPlugins(std::vector<const char*>(names));
    }
    void loadPlugins(const std::vector<const char*>& names) {
        for (const char* name : names) {
            std::string error;
            ASSERT_TRUE(host.loadPlugin(std::string(TS_PLUGIN_DIR) + "/" + name + ".x32", error))
                << error;
        }
    }

    // Every value, instance and host block is given back.
    void expectAllReleased() {
        EXPECT_EQ(host.values().liveValues(), 0);
        EXPECT_EQ(host.liveInstances(), 0);
        EXPECT_EQ(host.calloc().liveBlocks(), 0);
    }

    IMoaMmXValue* objectOf(const MoaValue& v) {
        IMoaMmXValue* obj = nullptr;
        host.bridge().ValueToObject(&v, &obj);
        return obj;
    }

    // Reads a property; the result code in err. The indexes are released.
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

    // Writes a property; the value is released.
    MoaError set(const MoaValue& target, const char* name, MoaValue value) {
        IMoaMmXValue* obj = objectOf(target);
        MoaError e = obj->SetProperty(host.symbol(name), 0, nullptr, &value);
        obj->Release();
        host.values().release(value);
        return e;
    }

    // Calls a method with the object first, as a script does; the arguments
    // are released.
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

    // The value as text for comparisons (integers as digits, strings quoted,
    // lists in brackets, void as "void"), then released.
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
        case ValueKind::List: {
            std::string s = "[";
            for (const MoaValue& i : c->items)
                s += (s.size() > 1 ? "," : "") + describe(i);
            return s + "]";
        }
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

    // How describe shows an object of the class; tests name the ones they
    // tell apart.
    virtual std::string objectLabel(MoaSymbol) { return "object"; }

    // A string's text or an integer, then released; a value of another kind
    // gives a marker that no test expects.
    std::string text(MoaValue v) {
        HostValue* c = cellOf(v);
        std::string s = (c && c->kind == ValueKind::String) ? c->text : "<not a string>";
        host.values().release(v);
        return s;
    }
    MoaLong integer(MoaValue v) {
        HostValue* c = cellOf(v);
        MoaLong n = (c && c->kind == ValueKind::Integer) ? c->integer : -999999;
        host.values().release(v);
        return n;
    }

    // The value again, for an argument list that releases what it gets.
    MoaValue keep(const MoaValue& v) {
        host.values().addRef(v);
        return v;
    }
    void drop(MoaValue v) { host.values().release(v); }
    MoaValue str(const char* s) { return host.values().makeString(s); }
    MoaValue num(MoaLong n) { return host.values().makeInteger(n); }

    Host host;
};

// One new object of a class, made once its plug-ins are loaded and released
// before the check that the host got everything back.
class OneObjectFixture : public HostFixture {
protected:
    OneObjectFixture(std::vector<const char*> plugins, const char* className)
        : plugins_(std::move(plugins)), className_(className) {}
    void SetUp() override {
        loadPlugins(plugins_);
        obj = host.newObject(className_);
        ASSERT_NE(obj.bits, 0u);
    }
    void TearDown() override {
        host.values().release(obj);
        expectAllReleased();
    }
    // A property of the object as describe shows it.
    std::string read(const char* name, MoaError* err = nullptr) {
        return show(get(obj, name, err));
    }
    MoaValue obj{0};

private:
    std::vector<const char*> plugins_;
    const char* className_;
};

// A wrapper's ring of text results, through the readers and writer a member
// table gives one text property (Get, Put) and another (Other): a text read
// stays valid through nine more results, and the eleventh takes its place
// (the old text is gone; ASan would see a read of it).
template <class Wrapper, auto Get, auto Put, auto Other>
void expectRingOfTen(const char* first, const char* second) {
    const auto read = libraryText<Wrapper, Get>;
    const auto other = libraryText<Wrapper, Other>;
    const auto write = setLibraryText<Wrapper, Put>;
    Wrapper w;
    write(w, "", first);
    const char* kept = read(w, "");
    write(w, "", second);
    for (int i = 0; i < 9; ++i) {
        (i % 2 ? read : other)(w, "");
        ASSERT_STREQ(kept, first) << "after " << i + 1;
    }
    EXPECT_STREQ(read(w, ""), second);
}

} // namespace tessaro::hosttest
