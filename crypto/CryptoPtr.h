#pragma once

#include <cstdint>
#include <memory>

namespace tessaro {

class Blowfish;
class Blowfish2;
class Rijndael;
class TessaroArc4;
class TessaroDes;
class TessaroRc2;
class TwoFish;

// Holds at most one cipher object between the calls of a chunked sequence.
// Each getter hands out the held object of its class; when the holder holds
// none of that class it first releases whatever it holds and makes a new,
// unconfigured one.
class CryptoPtr {
public:
    CryptoPtr();
    // Creates the cipher object for crypt algorithm ids 2-4 and 6-9; the
    // holder stays empty for every other id.
    explicit CryptoPtr(int32_t algorithmId);
    virtual ~CryptoPtr();

    CryptoPtr(const CryptoPtr&) = delete;
    CryptoPtr& operator=(const CryptoPtr&) = delete;

    Rijndael* getRijndael();
    Blowfish* getBlowfish();
    Blowfish2* getBlowfish2();
    TwoFish* getTwoFish();
    TessaroRc2* getRc2();
    TessaroArc4* getArc4();
    TessaroDes* getDes();

    // Calls f with the held object of a block cipher's algorithm id (2, 3, 4,
    // 6, 7 or 8; the object is made when the holder has none of its class)
    // and returns f's result. Any other id gives a default result. The
    // cipher classes share their operation names, so f is typically a
    // generic lambda.
    template <class F>
    auto withBlockCipher(int32_t algorithmId, F&& f) -> decltype(f(getRijndael())) {
        switch (algorithmId) {
        case 2:
            return f(getRijndael());
        case 3:
            return f(getBlowfish());
        case 4:
            return f(getTwoFish());
        case 6:
            return f(getBlowfish2());
        case 7:
            return f(getDes());
        case 8:
            return f(getRc2());
        default:
            return {};
        }
    }

    // Destroys the held object.
    void release();
    bool isEmpty() const;

    // The crypt algorithm id the held object was configured for (0 when it
    // holds none or has not been configured): the chunk engines refuse to
    // continue a sequence with an object set up for another algorithm.
    void setConfiguredFor(int32_t algorithmId) { m_configuredFor = algorithmId; }
    int32_t configuredFor() const { return m_configuredFor; }

private:
    std::unique_ptr<Rijndael> m_aes;
    std::unique_ptr<Blowfish> m_blowfish;
    std::unique_ptr<Blowfish2> m_blowfish2;
    std::unique_ptr<TwoFish> m_twofish;
    std::unique_ptr<TessaroRc2> m_rc2;
    std::unique_ptr<TessaroArc4> m_arc4;
    std::unique_ptr<TessaroDes> m_des;
    int32_t m_configuredFor = 0;
};

} // namespace tessaro
