/*
 * Keeps the self-extractor's settings in one XML element and nowhere else: the constructor fills
 * in the defaults, each setter rewrites a child, and getXml gives out whatever the element holds
 * at that moment.
 */
#include "zip/sfx/SfxConfig.h"

#include "core/text/StringBuffer.h"
#include "core/xml/ClsXml.h"

namespace tessaro {

SfxConfig::SfxConfig() : m_xml(new ClsXml()) {
    m_xml->setTag("SfxConfig");
    m_xml->setEncoding("utf-8");
    static const char* const kDefaults[][2] = {{"AutoTemp", "0"},     {"DeleteAfterSetup", "0"},
                                               {"ShowFin", "0"},      {"ShowMain", "1"},
                                               {"ShowProgress", "1"}, {"WaitForSetup", "1"},
                                               {"Encryption", "0"},   {"KeyLength", "128"}};
    for (const auto& d : kDefaults)
        m_xml->setChildContent(d[0], d[1]);
}

// Defined here because the header only forward-declares ClsXml, and unique_ptr needs the complete
// type to delete it.
SfxConfig::~SfxConfig() = default;

void SfxConfig::getXml(StringBuffer& out) const {
    m_xml->getXml(out);
}

void SfxConfig::getIconFile(StringBuffer& out) const {
    getValue("IconFile", out);
}

void SfxConfig::getUrl(StringBuffer& out) const {
    getValue("Url", out);
}

void SfxConfig::getValue(const char* key, StringBuffer& out) const {
    // A missing key reads as an empty string, so a caller cannot tell an absent setting from an
    // empty one.
    if (!m_xml->getChildContent(key, out)) out.clear();
}

void SfxConfig::setEncryption(bool on) {
    m_xml->setChildContent("Encryption", on ? "1" : "0");
}

void SfxConfig::setKeyLength(int bits) {
    m_xml->setChildContentInt("KeyLength", bits);
}

void SfxConfig::setValue(const char* key, const char* value) {
    m_xml->setChildContent(key, value);
}

} // namespace tessaro
