#pragma once

#include "core/containers/ExtPtrArray.h"

#include <cstdint>
#include <memory>

namespace tessaro {

class LogBase;
class MimeField;
class StringBuffer;
class _tsCharset;

// The header of a MIME part, an e-mail or an HTTP message: fields in order
// and the code page found while reading it. Names compare without regard to
// case; lookups take the first field of a name.
class MimeHeader {
public:
    MimeHeader();
    virtual ~MimeHeader();

    MimeHeader(const MimeHeader&) = delete;
    MimeHeader& operator=(const MimeHeader&) = delete;

    // Lines read of one header; the rest is not read.
    static constexpr int32_t kMaxLines = 100000;

    void clear();
    // Gives the spare room of every field back.
    void shrinkFields();
    int32_t getNumFields() const { return m_fields ? m_fields->getSize() : 0; }
    MimeField* getFieldAt(int32_t index) const;
    bool getFieldNameAt(int32_t index, StringBuffer& out) const;
    bool hasField(const char* name) const;
    // Some field of that name has exactly that value (ANSI form), compared
    // without regard to case.
    bool hasFieldValue(const char* name, const char* value) const;
    // Appends the value of the field at index in the ANSI code page.
    bool getFieldValueAt(int32_t index, StringBuffer& out) const;
    MimeField* getField(const char* name) const;
    bool getFieldValue(const char* name, StringBuffer& out) const;
    bool getFieldParam(const char* fieldName, const char* paramName, StringBuffer& out) const;
    bool fieldValueMatches(const char* name, const char* pattern, bool caseSensitive) const;

    void replaceField(const char* name, const char* value, bool atFront = false);
    void replaceFieldFrom(const MimeField& field);
    void replaceFieldsFrom(const MimeHeader& other);
    void removeMimeField(const char* name, bool all);
    void removeFieldAt(int32_t index);
    // Joins the values of every field of that name into the first one.
    void combineFields(const char* name);
    // Appends a field made by setNameValue (several fields may share a name).
    void addField(const char* name, const char* value);
    void copyFrom(const MimeHeader& other);

    int32_t estimateSize() const;
    int32_t estimateSizeByCount() const { return getNumFields() * 60; }
    int32_t getHeaderCodePage() const { return m_codePage; }
    void setHeaderCodePage(int32_t cp) { m_codePage = cp; }

    // Reads the header at the start of text (a whole message may be given).
    void ParseMimeHeader(const char* text, LogBase& log, bool verbose);
    // The same over a text of known length (which may hold NUL bytes).
    // A lone CR ends a line unless `bareCrEndsLine` is false, as for an
    // HTTP head: HTTP peers keep it inside the field.
    void parseMimeHeaderN(const char* text, uint32_t len, LogBase& log, bool verbose,
                          bool bareCrEndsLine = true);

    // Writes every field (names beginning with skipPrefix left out; with
    // contentOnly, only the three content fields). The text ends without a
    // line break. An HTTP head passes mailHead false: no field of it is
    // decoded by its reader, so text is never written as encoded words.
    void AssembleMimeHeader(StringBuffer& out, const char* skipPrefix, const _tsCharset& charset,
                            bool contentOnly, LogBase& log, bool verbose,
                            bool mailHead = true) const;

private:
    bool makeField(StringBuffer& text, LogBase& log, bool verbose);
    // The field list, made with the first field: most parts of a large
    // message have few fields or none.
    ExtPtrArray& fields();

    int32_t m_codePage = 0;
    std::unique_ptr<ExtPtrArray> m_fields;
};

} // namespace tessaro
