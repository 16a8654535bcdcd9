// The TsEmail plug-in: one e-mail message a script builds or is handed, with
// its recipients, header texts, bodies, charset and attachments.
#include "core/text/XString.h"
#include "glue/MemberCall.h"
#include "glue/PluginClass.h"
#include "glue/TsEmail.h"
#include "glue/TsString.h"
#include "mail/ClsEmail.h"

namespace tessaro {

using namespace moa;

namespace {

// The cast is unchecked, so the object must really be a TsEmail, such as the factory in kPlugin
// makes. This overload serves the readsInt and writesInt handlers, which get the bare object.
TsEmail& em(TsObject& o) {
    return static_cast<TsEmail&>(o);
}
// For the handlers that get a whole call: the object comes out of the call, so they can read
// arguments and set a result through the same MemberCall.
TsEmail& em(MemberCall& c) {
    return c.self<TsEmail>();
}
// The wrapper holds its ClsEmail by pointer, and the pointer is dereferenced as it is: a handler
// may come through here only while the wrapper has one.
ClsEmail& impl(TsObject& o) {
    return *em(o).impl();
}
ClsEmail& impl(MemberCall& c) {
    return *em(c).impl();
}

// Arguments count from 1: in "(index:INT,folder:STRING)" the index is argument 1 and the folder
// argument 2. The number is cut to 32 bits and handed on without a range check, so judging an
// index is left to ClsEmail.
int32_t intArg(MemberCall& c, int32_t i) {
    return static_cast<int32_t>(c.intArg(i, 0));
}

// A property either carries its own handlers or names a call entry through readsVia and writesVia.
// Such a name must match an entry at the end of the table letter for letter: HtmlBody reads
// through "GetHtmlBody" and writes through "SetHtmlBody", so renaming one side means renaming the
// other. The argument numbers a handler uses must likewise follow the order in its signature text.
const Member kMembers[] = {
    method("AddBcc", "(friendlyName:STRING,emailAddress:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(impl(c).AddBcc(c.textArg(1), c.textArg(2))); }),
    method("AddCC", "(friendlyName:STRING,emailAddress:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(impl(c).AddCC(c.textArg(1), c.textArg(2))); }),
    method("AddTo", "(friendlyName:STRING,emailAddress:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(impl(c).AddTo(c.textArg(1), c.textArg(2))); }),
    method("ClearBcc", "()", "void",
           [](MemberCall& c) {
               impl(c).ClearBcc();
               return c.returnNothing();
           }),
    method("ClearCC", "()", "void",
           [](MemberCall& c) {
               impl(c).ClearCC();
               return c.returnNothing();
           }),
    method("ClearTo", "()", "void",
           [](MemberCall& c) {
               impl(c).ClearTo();
               return c.returnNothing();
           }),
    method("AddFileAttachment", "(filename:STRING)", "STRING",
           [](MemberCall& c) {
               XString x;
               // The text is an out argument and the bool only tells whether it counts. On false x
               // is emptied, so a script sees an empty string and not whatever was written before
               // the failure.
               if (!(impl(c).AddFileAttachment(c.textArg(1), x))) x.clear();
               return c.returnXString(x);
           }),
    method("AddFileAttachment2", "(filename:STRING,contentType:STRING)", "BOOL",
           [](MemberCall& c) {
               // Unlike AddFileAttachment, this one takes the content type from the script and
               // answers with the bare success flag, so there is no text to clear.
               return c.returnBool(impl(c).AddFileAttachment2(c.textArg(1), c.textArg(2)));
           }),
    method("DropAttachments", "()", "void",
           [](MemberCall& c) {
               impl(c).DropAttachments();
               return c.returnNothing();
           }),
    method("DropSingleAttachment", "(index:INT)", "BOOL",
           [](MemberCall& c) { return c.returnBool(impl(c).DropSingleAttachment(intArg(c, 1))); }),
    method("SaveAllAttachments", "(folder:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(impl(c).SaveAllAttachments(c.textArg(1))); }),
    method("SaveAttachedFile", "(index:INT,folder:STRING)", "BOOL",
           [](MemberCall& c) {
               // The index must stay argument 1 and the folder argument 2, as the signature text
               // declares them; the order here is also the one ClsEmail takes.
               return c.returnBool(impl(c).SaveAttachedFile(intArg(c, 1), c.textArg(2)));
           }),
    readWrite("Body", "STRING")
        .reads([](MemberCall& c) {
            XString x;
            // The getter fills x by reference and no status is looked at here, so x goes back as
            // the getter left it. The other text properties with handlers of their own read the
            // same way.
            impl(c).get_Body(x);
            return c.returnXString(x);
        })
        .writes([](MemberCall& c) {
            // Nothing is returned, so a script that assigns the property gets no answer about the
            // new text from this handler.
            impl(c).put_Body(c.textArg(1));
            return c.returnNothing();
        }),
    readWrite("Subject", "STRING")
        .reads([](MemberCall& c) {
            XString x;
            impl(c).get_Subject(x);
            return c.returnXString(x);
        })
        .writes([](MemberCall& c) {
            impl(c).put_Subject(c.textArg(1));
            return c.returnNothing();
        }),
    readWrite("HtmlBody", "STRING").readsVia("GetHtmlBody").writesVia("SetHtmlBody"),
    readWrite("ReplyTo", "STRING")
        .reads([](MemberCall& c) {
            // Each read uses a fresh local string, so nothing is carried over from an earlier read
            // of this or another property.
            XString x;
            impl(c).get_ReplyTo(x);
            return c.returnXString(x);
        })
        .writes([](MemberCall& c) {
            impl(c).put_ReplyTo(c.textArg(1));
            return c.returnNothing();
        }),
    readWrite("From", "STRING")
        .reads([](MemberCall& c) {
            XString x;
            impl(c).get_From(x);
            return c.returnXString(x);
        })
        .writes([](MemberCall& c) {
            impl(c).put_From(c.textArg(1));
            return c.returnNothing();
        }),
    readWrite("Mailer", "STRING")
        .reads([](MemberCall& c) {
            XString x;
            impl(c).get_Mailer(x);
            return c.returnXString(x);
        })
        .writes([](MemberCall& c) {
            impl(c).put_Mailer(c.textArg(1));
            return c.returnNothing();
        }),
    readWrite("Charset", "STRING")
        .reads([](MemberCall& c) {
            // This is the charset kept by the message itself. The Utf8 property is a separate
            // setting: it lives in the wrapper's m_utf8 and does not pass through ClsEmail.
            XString x;
            impl(c).get_Charset(x);
            return c.returnXString(x);
        })
        .writes([](MemberCall& c) {
            impl(c).put_Charset(c.textArg(1));
            return c.returnNothing();
        }),
    readWrite("BounceAddress", "STRING")
        .reads([](MemberCall& c) {
            XString x;
            impl(c).get_BounceAddress(x);
            return c.returnXString(x);
        })
        .writes([](MemberCall& c) {
            impl(c).put_BounceAddress(c.textArg(1));
            return c.returnNothing();
        }),
    readWrite("Utf8", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return em(o).m_utf8 ? 1 : 0; })
        .writesVia("put_Utf8"),
    readOnly("IsMultipartReport", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        // readsInt wants a number, so the bool becomes 1 or 0 here. These handlers get only the
        // object and therefore cannot take arguments, which is why the indexed properties go
        // through call entries instead.
        return impl(o).IsMultipartReport() ? 1 : 0;
    }),
    readOnly("HasHtmlBody", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return impl(o).HasHtmlBody() ? 1 : 0;
    }),
    readOnly("HasPlainTextBody", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return impl(o).HasPlainTextBody() ? 1 : 0;
    }),
    readOnly("NumBcc", "INT").readsInt([](TsObject& o) -> MoaLong { return impl(o).get_NumBcc(); }),
    readOnly("NumCC", "INT").readsInt([](TsObject& o) -> MoaLong { return impl(o).get_NumCC(); }),
    readOnly("NumTo", "INT").readsInt([](TsObject& o) -> MoaLong { return impl(o).get_NumTo(); }),
    readOnly("NumAttachments", "INT").readsInt([](TsObject& o) -> MoaLong {
        // The count is asked of ClsEmail at each read and not cached here, so a script that drops
        // attachments in a loop should expect it to be read anew each time.
        return impl(o).get_NumAttachments();
    }),
    readOnly("Decrypted", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return impl(o).get_Decrypted() ? 1 : 0;
    }),
    readOnly("SignaturesValid", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return impl(o).get_SignaturesValid() ? 1 : 0;
    }),
    readOnly("ReceivedSigned", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        // This and ReceivedEncrypted are read-only, apart from SendSigned and SendEncrypted, which
        // a script can set for a message it sends.
        return impl(o).get_ReceivedSigned() ? 1 : 0;
    }),
    readOnly("ReceivedEncrypted", "BOOL").readsInt([](TsObject& o) -> MoaLong {
        return impl(o).get_ReceivedEncrypted() ? 1 : 0;
    }),
    readWrite("AttachmentFilename", "STRING")
        .indexed("[index:INT]")
        .readsVia("GetAttachmentFilename")
        .writesVia("SetAttachmentFilename"),
    readOnly("AttachmentSize", "INT").indexed("[index:INT]").readsVia("GetAttachmentSize"),
    readOnly("PlainTextBody", "STRING").readsVia("GetPlainTextBody"),
    // Signing and encryption when the message is sent.
    readWrite("SendSigned", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_SendSigned() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { impl(o).put_SendSigned(v != 0); }),
    readWrite("SendEncrypted", "BOOL")
        .readsInt([](TsObject& o) -> MoaLong { return impl(o).get_SendEncrypted() ? 1 : 0; })
        .writesInt(1, [](TsObject& o, MoaLong v) { impl(o).put_SendEncrypted(v != 0); }),
    method("SetSigningCert", "(certFile:STRING,keyFile:STRING)", "BOOL",
           [](MemberCall& c) {
               // The certificate file comes first and the key file second. Both are plain strings,
               // so swapping them would still compile.
               return c.returnBool(impl(c).SetSigningCert(c.textArg(1), c.textArg(2)));
           }),
    method("AddEncryptCert", "(certFile:STRING)", "BOOL",
           [](MemberCall& c) { return c.returnBool(impl(c).AddEncryptCert(c.textArg(1))); }),
    call("put_Utf8",
         [](MemberCall& c) {
             // Writes the same m_utf8 that the Utf8 property reads back directly. The flag belongs
             // to the wrapper, so ClsEmail is not told of the change here.
             em(c).m_utf8 = c.boolArg(1, true);
             return c.returnNothing();
         }),
    call("SetHtmlBody",
         [](MemberCall& c) {
             // Assigning HtmlBody ends up here through writesVia, with the new text as argument 1.
             impl(c).SetHtmlBody(c.textArg(1));
             return c.returnNothing();
         }),
    call("GetHtmlBody",
         [](MemberCall& c) {
             XString x;
             // GetHtmlBody reports success, unlike get_Body, so a false answer is turned into an
             // empty string. A script cannot tell that from an HTML body that is empty;
             // HasHtmlBody answers that question.
             if (!(impl(c).GetHtmlBody(x))) x.clear();
             return c.returnXString(x);
         }),
    call("GetPlainTextBody",
         [](MemberCall& c) {
             XString x;
             // The same rule as for GetHtmlBody: on false the script gets an empty string, never a
             // partly filled one.
             if (!(impl(c).GetPlainTextBody(x))) x.clear();
             return c.returnXString(x);
         }),
    call("GetAttachmentFilename",
         [](MemberCall& c) {
             XString x;
             // The index in the brackets of AttachmentFilename arrives as argument 1. When
             // ClsEmail answers false for it, the name comes back empty.
             if (!(impl(c).GetAttachmentFilename(intArg(c, 1), x))) x.clear();
             return c.returnXString(x);
         }),
    call("SetAttachmentFilename",
         [](MemberCall& c) {
             // For a write to the indexed property, the index is argument 1 and the new name
             // argument 2. The success flag is returned here, where the writers of the plain text
             // properties return nothing.
             return c.returnBool(impl(c).SetAttachmentFilename(intArg(c, 1), c.textArg(2)));
         }),
    call("GetAttachmentSize",
         [](MemberCall& c) { return c.returnInt(impl(c).GetAttachmentSize(intArg(c, 1))); }),
};

// The fields are filled by position, so their order must match PluginClass. The factory hands out
// a new wrapper by raw pointer and keeps no record of it, so releasing it is up to whoever called
// the factory.
const PluginClass kPlugin = {
    "TsEmail",
    CLSID_TsEmail,
    CLSID_TsEmailRegister,
    CommonMembers::PointerMethods,
    []() -> TsObject* { return new TsEmail(); },
    kMembers,
};

} // namespace

// The TsEmailBundle plug-in defines a function of this same name and namespace, so the two member
// files cannot be linked into one binary: each plug-in needs its own. The reference stays good
// because kPlugin has static storage.
const PluginClass& thisPlugin() {
    return kPlugin;
}

} // namespace tessaro
