// libFuzzer target for the TAR readers: the seekable extraction (Untar), the
// listing, and the streaming extraction fed in chunks whose sizes come from
// the input, once as given and once with every block's header checksum made
// right (so that mutated headers get past the check); and the sparse maps
// (old GNU header and extension blocks, pax records, the 1.0 map ahead of
// the data), whose placement must stay inside the real size, ascending and
// without overlap. Everything is written below a private temporary
// directory, which must hold all that was created. Build and run with
// tools/fuzz.sh tar_reader <seconds>.
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "tar/ClsTar.h"
#include "tar/TarHeader.h"
#include "tar/TarSparseMap.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace tessaro;

namespace {

std::string privateDir() {
    static std::string dir;
    if (dir.empty()) {
        char name[] = "/tmp/ts_fuzz_tar_XXXXXX";
        if (mkdtemp(name) == nullptr) std::abort();
        dir = name;
    }
    return dir;
}

void clearDir(const std::string& d) {
    std::string cmd = "rm -rf '" + d + "/out' '" + d + "/stream'";
    if (std::system(cmd.c_str()) != 0) std::abort();
}

// Feeds a member's stored data to the map in pieces whose sizes come from
// the data; every run placed must lie inside the real size, after the last.
void placeAll(TarSparseMap& map, const uint8_t* data, size_t size) {
    std::string why;
    if (!map.begin(size, why)) return;
    uint64_t end = 0;
    const TarSparseMap::Put put = [&](uint64_t offset, const unsigned char*, uint32_t n) {
        if (n == 0 || offset < end || offset + n > map.realSize()) std::abort();
        end = offset + n;
        return true;
    };
    size_t pos = 0;
    while (pos < size) {
        size_t n = 1 + data[pos] % 997;
        if (n > size - pos) n = size - pos;
        if (!map.feed(data + pos, static_cast<uint32_t>(n), put, why)) return;
        pos += n;
    }
}

void sparseMaps(const uint8_t* data, size_t size) {
    LogNull log;
    // An old GNU header from the first block, its extension blocks after it.
    if (size >= TarHeader::kBlockSize) {
        TarSparseMap map;
        map.readGnuHeader(data);
        size_t pos = TarHeader::kBlockSize;
        while (map.moreGnuExtensions() && pos + TarHeader::kBlockSize <= size) {
            map.readGnuExtension(data + pos);
            pos += TarHeader::kBlockSize;
        }
        if (!map.moreGnuExtensions()) placeAll(map, data + pos, size - pos);
    }
    // The input as pax records (versions 0.0 and 0.1), the same as data.
    {
        TarHeader h;
        TarHeader::parsePaxRecords(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size),
                                   h, false, log);
        if (h.sparse) placeAll(*h.sparse, data, size);
    }
    // The input as a 1.0 member: the map text ahead of the data.
    {
        TarSparseMap map;
        map.applyPaxRecord("GNU.sparse.major", "1");
        map.applyPaxRecord("GNU.sparse.minor", "0");
        map.applyPaxRecord("GNU.sparse.realsize", size > 0 ? std::to_string(data[0] << 16) : "0");
        placeAll(map, data, size);
    }
}

// Every block's checksum stored anew.
std::string withChecksums(const uint8_t* data, size_t size) {
    std::string s(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at + TarHeader::kBlockSize <= s.size(); at += TarHeader::kBlockSize)
        TarHeader::storeChecksum(reinterpret_cast<unsigned char*>(&s[at]));
    return s;
}

void extractAll(const std::string& d, const uint8_t* data, size_t size) {
    clearDir(d);
    const std::string archive = d + "/in.tar";
    FILE* f = std::fopen(archive.c_str(), "wb");
    if (f == nullptr) std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    XString path;
    path.setFromUtf8(archive.c_str());
    {
        ClsTar t;
        t.m_untarFromDir.setFromUtf8((d + "/out").c_str());
        // Only crashes matter here.
        (void)t.Untar(path, nullptr);
        XString xml;
        (void)t.ListXml(path, xml, nullptr);
    }
    {
        ClsTar t;
        t.m_untarFromDir.setFromUtf8((d + "/stream").c_str());
        if (t.beginStreamingUntar(t.log())) {
            size_t pos = 0, k = 0;
            bool end = false;
            while (pos < size && !end) {
                size_t n = 1 + data[k++ % size] % 700;
                if (n > size - pos) n = size - pos;
                if (!t.feedStreamingUntar(data + pos, static_cast<uint32_t>(n), end, t.log()))
                    break;
                pos += n;
            }
            (void)t.finishStreamingUntar(t.log()); // only crashes matter here
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (256u << 10)) return 0;
    const std::string d = privateDir();
    extractAll(d, data, size);
    const std::string fixed = withChecksums(data, size);
    extractAll(d, reinterpret_cast<const uint8_t*>(fixed.data()), fixed.size());
    sparseMaps(data, size);
    return 0;
}
