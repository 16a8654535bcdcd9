// The TsMailMan plug-in: its member table and the members' conversions.
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsEmail.h"
#include "glue/TsEmailBundle.h"
#include "glue/TsString.h"
#include "glue/TsStringArray.h"
#include "mail/ClsMailMan.h"
#include "plugins/TsMailMan/SendEmailEx.h"
#include "plugins/TsMailMan/TsMailMan.h"

namespace tessaro {

using namespace moa;

namespace {

// The cast is unchecked. It holds because the factory in kPlugin creates TsMailMan objects and
// nothing else, so this table must not be used with another class.
TsMailMan& mm(TsObject& o) {
    return static_cast<TsMailMan&>(o);
}
// Used by the entries that receive a whole call, with arguments and a result slot; the overload
// above serves the integer and text accessors, which get just the object.
TsMailMan& mm(MemberCall& c) {
    return c.self<TsMailMan>();
}
// Reaches past the wrapper for numbers and flags, which need no text conversion. Flags are stored
// as v != 0, so writing 2 also switches one on. A write to StartTLS without a value arrives as 1
// and enables it, while one to SizeLimit arrives as 1024.
ClsMailMan& impl(TsObject& o) {
    return mm(o).impl();
}

// A "Put_" call (or a property write) without its value, or with one of
// the wrong kind, takes the member's default.
const Member kMembers[] = {
    method("SendEmail", "(email:TsEmail)", "BOOL",
           [](MemberCall& c) {
               // Arguments count from 1. A null pointer here needs no check of its own, because
               // the wrapper's SendEmail answers it with false.
               auto* email = static_cast<TsEmail*>(c.objectArg(1, "TsEmail"));
               return c.returnBool(mm(c).SendEmail(email));
           }),
    method("SendEmailEx", "(email:TsEmail)", "BOOL", startSendEmailEx),
    method(
        "LoadEml", "(filename:STRING)", "TsEmail",
        [](MemberCall& c) { return c.returnObject(mm(c).LoadEml(c.stringArg(1)), CLSID_TsEmail); }),
    method("LoadMime", "(filename:STRING)", "TsEmail",
           [](MemberCall& c) {
               // The string is handed over as MIME text and is not opened as a file, whatever the
               // parameter is called in the signature. A null result from LoadMime goes to
               // returnObject as it is.
               return c.returnObject(mm(c).LoadMime(c.stringArg(1)), CLSID_TsEmail);
           }),
    method("OpenSmtpConnection", "()", "BOOL",
           [](MemberCall& c) { return c.returnBool(mm(c).OpenSmtpConnection()); }),
    method("CloseSmtpConnection", "()", "BOOL",
           [](MemberCall& c) { return c.returnBool(mm(c).CloseSmtpConnection()); }),
    method("SmtpReset", "()", "BOOL",
           [](MemberCall& c) { return c.returnBool(mm(c).SmtpReset()); }),
    method("SmtpNoop", "()", "BOOL", [](MemberCall& c) { return c.returnBool(mm(c).SmtpNoop()); }),
    method("CheckMail", "()", "INT", [](MemberCall& c) { return c.returnInt(mm(c).CheckMail()); }),
    method("Pop3BeginSession", "()", "BOOL",
           [](MemberCall& c) { return c.returnBool(mm(c).Pop3BeginSession()); }),
    method("Pop3EndSession", "()", "BOOL",
           [](MemberCall& c) { return c.returnBool(mm(c).Pop3EndSession()); }),
    method("Pop3Noop", "()", "BOOL", [](MemberCall& c) { return c.returnBool(mm(c).Pop3Noop()); }),
    method("Pop3Reset", "()", "BOOL",
           [](MemberCall& c) { return c.returnBool(mm(c).Pop3Reset()); }),
    method("CopyMail", "()", "TsEmailBundle",
           [](MemberCall& c) { return c.returnObject(mm(c).CopyMail(), CLSID_TsEmailBundle); }),
    method("GetAllHeaders", "(numBodyLines:INT=1)", "TsEmailBundle",
           [](MemberCall& c) {
               // The fallback of 1 repeats the "=1" in the signature string, so the two have to be
               // changed together. The number is narrowed to the int32_t that GetAllHeaders takes.
               auto lines = static_cast<int32_t>(c.intArg(1, 1));
               return c.returnObject(mm(c).GetAllHeaders(lines), CLSID_TsEmailBundle);
           }),
    readWrite("SmtpHost", "STRING")
        .reads([](MemberCall& c) {
            // Text leaves in two steps: the wrapper's getter fills this local string from the
            // implementation, then returnString makes it the result of the call. The write side
            // takes the other way, through put_SmtpHost and its conversion by m_utf8.
            TsString s;
            mm(c).get_SmtpHost(s);
            return c.returnString(s);
        })
        .writesText([](TsObject& o, const char*, const char* value) { mm(o).put_SmtpHost(value); }),
    readWrite("MailHost", "STRING")
        .reads([](MemberCall& c) {
            // String properties use reads with the whole call because the text has to be placed in
            // the call's result; integer properties only return a number from readsInt.
            TsString s;
            mm(c).get_MailHost(s);
            return c.returnString(s);
        })
        .writesText([](TsObject& o, const char*, const char* value) { mm(o).put_MailHost(value); }),
    readWrite("Utf8", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return mm(o).m_utf8 ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { mm(o).m_utf8 = v != 0; }),
    readWrite("SmtpPassword", "STRING")
        .reads([](MemberCall& c) {
            // Reading gives the script the password as plain text, as it was set.
            TsString s;
            mm(c).get_SmtpPassword(s);
            return c.returnString(s);
        })
        .writesText(
            [](TsObject& o, const char*, const char* value) { mm(o).put_SmtpPassword(value); }),
    readWrite("SmtpUsername", "STRING")
        .reads([](MemberCall& c) {
            // Scripts that write UTF-8 text should set Utf8 before this property. The user name is
            // converted during the write, and switching the flag afterwards affects later writes
            // and calls only.
            TsString s;
            mm(c).get_SmtpUsername(s);
            return c.returnString(s);
        })
        .writesText(
            [](TsObject& o, const char*, const char* value) { mm(o).put_SmtpUsername(value); }),
    readWrite("ConnectTimeout", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_ConnectTimeout(); })
        .writesInt(
            5, [](TsObject& o, MoaLong v) { impl(o).put_ConnectTimeout(static_cast<int32_t>(v)); }),
    readWrite("ReadTimeout", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_ReadTimeout(); })
        .writesInt(
            0, [](TsObject& o, MoaLong v) { impl(o).put_ReadTimeout(static_cast<int32_t>(v)); }),
    readWrite("Pop3SPA", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_Pop3SPA() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { impl(o).put_Pop3SPA(v != 0); }),
    readWrite("StartTLS", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_StartTLS() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { impl(o).put_StartTLS(v != 0); }),
    readWrite("PopSsl", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_PopSsl() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { impl(o).put_PopSsl(v != 0); }),
    readWrite("SmtpSsl", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_SmtpSsl() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { impl(o).put_SmtpSsl(v != 0); }),
    readWrite("ImmediateDelete", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_ImmediateDelete() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { impl(o).put_ImmediateDelete(v != 0); }),
    readWrite("EmbedCertChain", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_EmbedCertChain() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { impl(o).put_EmbedCertChain(v != 0); }),
    readWrite("AllOrNone", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_AllOrNone() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { impl(o).put_AllOrNone(v != 0); }),
    readWrite("OpaqueSigning", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_OpaqueSigning() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { impl(o).put_OpaqueSigning(v != 0); }),
    readWrite("ResetDateOnLoad", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_ResetDateOnLoad() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { impl(o).put_ResetDateOnLoad(v != 0); }),
    readWrite("MailPort", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_MailPort(); })
        .writesInt(25,
                   [](TsObject& o, MoaLong v) { impl(o).put_MailPort(static_cast<int32_t>(v)); }),
    readWrite("SmtpPort", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_SmtpPort(); })
        .writesInt(465,
                   [](TsObject& o, MoaLong v) { impl(o).put_SmtpPort(static_cast<int32_t>(v)); }),
    readWrite("PopPassword", "STRING")
        .reads([](MemberCall& c) {
            // Also shows a password that was set through PopPasswordBase64, since that setter
            // decodes its text and then ends in put_PopPassword. The script therefore reads back
            // the decoded form.
            TsString s;
            mm(c).get_PopPassword(s);
            return c.returnString(s);
        })
        .writesText(
            [](TsObject& o, const char*, const char* value) { mm(o).put_PopPassword(value); }),
    readWrite("PopUsername", "STRING")
        .reads([](MemberCall& c) {
            // Independent of SmtpUsername: the two names are stored by separate setters, so a
            // script that both sends and reads mail sets each of them.
            TsString s;
            mm(c).get_PopUsername(s);
            return c.returnString(s);
        })
        .writesText(
            [](TsObject& o, const char*, const char* value) { mm(o).put_PopUsername(value); }),
    writeOnly("PopPasswordBase64", "STRING")
        .writesText([](TsObject& o, const char*, const char* value) {
            // There is no getter for the Base64 form. The wrapper decodes the value, stores it as
            // the POP password and wipes its decoded buffer. Text that cannot be used gives the
            // script no error, because a property write has no result here.
            mm(o).put_PopPasswordBase64(value);
        }),
    writeOnly("SaveLastError", "STRING").writesVia("SaveLastError"),
    readOnly("MailboxCount", "INT").readsInt([](TsObject& o) -> MoaLong {
        // Reading this property is an operation and not a look at a stored number: it calls the
        // mail manager with a progress event each time, so a loop should read it once and keep the
        // value.
        return mm(o).GetMailboxCount();
    }),
    readOnly("MailboxSize", "INT").readsInt([](TsObject& o) -> MoaLong {
        // Asks the mail manager on each read, as MailboxCount does. The wrapper returns an
        // unsigned 32-bit number, which the lambda's return type turns into a MoaLong.
        return mm(o).GetMailboxSize();
    }),
    readWrite("SizeLimit", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_SizeLimit(); })
        .writesInt(1024,
                   [](TsObject& o, MoaLong v) { impl(o).put_SizeLimit(static_cast<int32_t>(v)); }),
    readWrite("MaxCount", "INT")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_MaxCount(); })
        .writesInt(100,
                   [](TsObject& o, MoaLong v) { impl(o).put_MaxCount(static_cast<int32_t>(v)); }),
    readOnly("MxLookup", "STRING").indexed("[email:STRING]").readsVia("MxLookup"),
    call("MxLookup",
         [](MemberCall& c) { return c.returnStringList(mm(c).MxLookup(c.stringArg(1))); }),
    call("SaveLastError",
         [](MemberCall& c) { return c.returnBool(mm(c).SaveLastError(c.stringArg(1))); }),
};

// Ties the class name and ids to the factory, the member table and the busy check. The table is
// defined above this object, so it is initialised first. Entries with readsVia or writesVia refer
// to a call entry by name, so renaming MxLookup or SaveLastError means changing both places. The
// last field lets the host side ask whether a background send is still running before the plug-in
// is unloaded.
const PluginClass kPlugin = {
    "TsMailMan",
    CLSID_TsMailMan,
    CLSID_TsMailManRegister,
    CommonMembers::PointerProperties,
    []() -> TsObject* { return new TsMailMan(); },
    kMembers,
    sendEmailExBusy,
};

} // namespace

// Hands out a reference to a static object, so callers neither copy nor free it. The other
// plug-ins define a function with this same name and namespace, so each has to be linked into a
// module of its own.
const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
