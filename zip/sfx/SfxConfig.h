#pragma once

#include <memory>

namespace tessaro {

class ClsXml;
class StringBuffer;

// The settings that travel to the self-extractor stub as one XML text: a
// "SfxConfig" root with one child per setting.
class SfxConfig {
public:
    SfxConfig();
    virtual ~SfxConfig();

    // The XML text for the payload and for the log.
    void getXml(StringBuffer& out) const;
    void getXmlText(StringBuffer& out) const { getXml(out); }
    void getIconFile(StringBuffer& out) const;
    void getUrl(StringBuffer& out) const;
    void setEncryption(bool on);
    void setKeyLength(int bits);
    // Any other key; updates the child or adds it.
    void setValue(const char* key, const char* value);
    void getValue(const char* key, StringBuffer& out) const;

private:
    std::unique_ptr<ClsXml> m_xml;
};

} // namespace tessaro
