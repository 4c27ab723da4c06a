// qd4bench_gen: makes the benchmark's game tree and its chain of three
// patches from a seed, and checks a tree against what the chain must give.
//
//   qd4bench_gen --out DIR [--size full|tiny] [--seed N]
//       DIR/game/        the installation at 2.0.15
//       DIR/patches/     patch2.0.16.qd4 (large ADDF files), patch2.0.17.qd4
//                        (thousands of small files under GBK names) and
//                        patch2.0.18.qd4 (MODI: one large file under many
//                        small elements, many files with a few each) and
//                        patch2.0.19.qd4 (a release: files replaced whole,
//                        files edited in place, new files)
//       DIR/manifest.tsv build, kind, records, largest record, body bytes
//   qd4bench_gen --verify GAME_DIR [--size full|tiny] [--seed N]
//       exit 0 when GAME_DIR holds exactly what the chain makes of the tree.
//
// The same size and seed always give the same bytes, so --verify rebuilds the
// expected tree instead of storing it.
#include "engine/format/Manifest.h"
#include "engine/format/PatchFormat.h"
#include "engine/format/PatchWriter.h"
#include "engine/run/Version.h"
#include "platform/FileName.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qd4;

namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
constexpr int kBaseBuild = 15;

struct CSizes {
    std::vector<std::size_t> bigFiles;  // the ADDF patch
    std::size_t nOldBigFile;            // the earlier version that the first one replaces
    std::size_t nSmallFiles;            // the small-file patch
    std::size_t nModiFile;              // the large file that the MODI patch edits
    std::size_t nModiElements;
    std::size_t nModiSmallFiles;        // files with a few elements each
    std::size_t nReleaseReplaced;       // the release: files of the installation replaced whole,
    std::size_t nReleaseEdited;         // edited in place,
    std::size_t nReleaseNew;            // and new ones
};

const CSizes kFull{{150 * kMiB, 100 * kMiB, 50 * kMiB}, 8 * kMiB, 3000, 64 * kMiB, 100000, 1000, 350, 750, 400};
const CSizes kTiny{{1 * kMiB, 512 * kKiB, 256 * kKiB}, 64 * kKiB, 40, 1 * kMiB, 1500, 20, 10, 20, 10};

// splitmix64: fast, and the same on every host.
class CRandom {
public:
    explicit CRandom(std::uint64_t nSeed) : m_nState(nSeed) {}
    std::uint64_t Next()
    {
        std::uint64_t z = (m_nState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t Below(std::size_t n) { return n ? static_cast<std::size_t>(Next() % n) : 0; }
    std::size_t Between(std::size_t lo, std::size_t hi) { return lo + Below(hi - lo + 1); }
    void Fill(char* p, std::size_t n)
    {
        while (n >= 8) {
            const std::uint64_t v = Next();
            std::memcpy(p, &v, 8);
            p += 8;
            n -= 8;
        }
        if (n) {
            const std::uint64_t v = Next();
            std::memcpy(p, &v, n);
        }
    }

private:
    std::uint64_t m_nState;
};

enum class Content { Random, Text, Zeros, Binary };

const char* const kWords[] = {"the",   "sword",  "of",    "Quellmar", "dragon", "quest",  "gold",   "level",
                              "guild", "castle", "north", "shu",      "jian",   "long",   "tian",   "xia",
                              "map",   "npc",    "item",  "skill",    "=",      "1",      "250",    "true"};

void AppendText(std::string& out, std::size_t n, CRandom& rnd)
{
    const std::size_t nEnd = out.size() + n;
    while (out.size() < nEnd) {
        out += kWords[rnd.Below(sizeof kWords / sizeof *kWords)];
        out += rnd.Below(9) == 0 ? "\r\n" : " ";
    }
    out.resize(nEnd);
}

// Fixed-size little-endian rows with counters and small values, the way game
// tables look: compressible, but far from trivially.
void AppendBinary(std::string& out, std::size_t n, CRandom& rnd)
{
    const std::size_t nEnd = out.size() + n;
    std::uint32_t nId = static_cast<std::uint32_t>(rnd.Below(100000));
    while (out.size() < nEnd) {
        unsigned char row[16];
        EncodeFixed32(row, nId++);
        EncodeFixed32(row + 4, static_cast<std::uint32_t>(rnd.Below(64)));
        EncodeFixed32(row + 8, static_cast<std::uint32_t>(rnd.Below(4) * 1000));
        EncodeFixed32(row + 12, static_cast<std::uint32_t>(rnd.Next()) & 0x00FF00FFu);
        out.append(reinterpret_cast<const char*>(row), sizeof row);
    }
    out.resize(nEnd);
}

void AppendContent(std::string& out, Content kind, std::size_t n, CRandom& rnd)
{
    switch (kind) {
    case Content::Random: {
        const std::size_t nAt = out.size();
        out.resize(nAt + n);
        rnd.Fill(out.data() + nAt, n);
        break;
    }
    case Content::Text: AppendText(out, n, rnd); break;
    case Content::Zeros: out.append(n, '\0'); break;
    case Content::Binary: AppendBinary(out, n, rnd); break;
    }
}

Content PickContent(CRandom& rnd)
{
    // Roughly: a third incompressible, a quarter text, a fifth zeros, the rest tables.
    const std::size_t n = rnd.Below(100);
    return n < 35 ? Content::Random : n < 60 ? Content::Text : n < 80 ? Content::Zeros : Content::Binary;
}

// n bytes in segments of mixed content, segments from nMinSeg to nMaxSeg bytes.
std::string MixedContent(std::size_t n, std::size_t nMinSeg, std::size_t nMaxSeg, CRandom& rnd)
{
    std::string out;
    out.reserve(n);
    while (out.size() < n)
        AppendContent(out, PickContent(rnd), std::min(n - out.size(), rnd.Between(nMinSeg, nMaxSeg)), rnd);
    return out;
}

// A file name component: GBK-representable UTF-8. Some carry a double-byte
// character whose second byte is '\', which a byte-wise split would cut.
const char* const kDirNames[] = {"数据", "地图", "角色", "音效", "界面", "模型", "贴图", "脚本",
                                 "技能", "怪物", "任务", "物品", "特效", "场景", "縗纹", "data",
                                 "maps", "ui",   "sound"};
const char* const kFileStems[] = {"配置", "表", "擻动", "npc", "item", "tex", "动作", "对白"};
const char* const kExtensions[] = {".dat", ".txt", ".tga", ".lua", ".ini", ".bin"};

template <std::size_t N>
const char* Pick(const char* const (&names)[N], CRandom& rnd)
{
    return names[rnd.Below(N)];
}

std::string NestedName(CRandom& rnd, std::size_t nIndex)
{
    std::string strName;
    const std::size_t nDepth = rnd.Between(1, 4);
    for (std::size_t i = 0; i < nDepth; ++i)
        strName += std::string(Pick(kDirNames, rnd)) + "/";
    return strName + Pick(kFileStems, rnd) + std::to_string(nIndex) + Pick(kExtensions, rnd);
}

struct CElement {
    std::int32_t nSeek;
    std::string data;
};

// One record's effect, kept in a form that is easy to apply to the model.
struct CChange {
    std::string strName; // UTF-8, '/' between levels
    bool bAdd = true;
    std::string content;       // ADDF
    std::uint32_t nFinalLength = 0; // MODI
    std::vector<CElement> elements;
};

struct CPatch {
    int nBuild;
    const char* pszKind;
    std::vector<CChange> changes;
};

struct CChain {
    std::map<std::string, std::string> base; // UTF-8 name -> content, at 2.0.15
    std::vector<CPatch> patches;
};

// Elements spread over a file of nSize bytes, nCount of them, forward only as
// a differ makes them; some touch the previous one, the last ones may reach
// past the old end.
std::vector<CElement> SpreadElements(std::size_t nSize, std::size_t nCount, std::size_t nMaxLen, CRandom& rnd)
{
    std::vector<CElement> elements;
    elements.reserve(nCount);
    const std::size_t nSpacing = std::max<std::size_t>(nSize / nCount, 2);
    const std::size_t nMeanLen = (1 + nMaxLen) / 2;
    const std::size_t nMaxGap = nSpacing > nMeanLen ? 2 * (nSpacing - nMeanLen) : 0;
    for (std::size_t i = 0; i < nCount; ++i) {
        CElement el;
        el.nSeek = rnd.Below(10) == 0 ? 0 : static_cast<std::int32_t>(rnd.Below(nMaxGap + 1));
        const Content kind = rnd.Below(2) ? Content::Binary : Content::Random;
        AppendContent(el.data, kind, rnd.Between(1, nMaxLen), rnd);
        elements.push_back(std::move(el));
    }
    return elements;
}

CChain BuildChain(const CSizes& sizes, std::uint64_t nSeed)
{
    CChain chain;
    CRandom rnd(nSeed);

    // 2.0.16: a few large files, the first replacing an older version of itself.
    CPatch big{16, "ADDF large", {}};
    const char* const bigNames[] = {"data/big/world.pak", "data/big/音效.pak", "data/video/片头.bik"};
    for (std::size_t i = 0; i < sizes.bigFiles.size(); ++i) {
        CChange ch;
        ch.strName = bigNames[i % 3];
        ch.content = MixedContent(sizes.bigFiles[i], 64 * kKiB, 4 * kMiB, rnd);
        big.changes.push_back(std::move(ch));
    }
    chain.base[bigNames[0]] = MixedContent(sizes.nOldBigFile, 64 * kKiB, 4 * kMiB, rnd);
    chain.base["data/big/readme.txt"] = MixedContent(4 * kKiB, 4 * kKiB, 4 * kKiB, rnd);

    // 2.0.17: many small files in nested directories; a fifth replace files of the base.
    CPatch small{17, "ADDF small", {}};
    std::set<std::string> names;
    for (std::size_t i = 0; i < sizes.nSmallFiles; ++i) {
        CChange ch;
        ch.strName = NestedName(rnd, i);
        if (!names.insert(ch.strName).second)
            continue;
        ch.content = MixedContent(rnd.Between(1 * kKiB, 64 * kKiB), 512, 16 * kKiB, rnd);
        if (rnd.Below(5) == 0)
            chain.base[ch.strName] = MixedContent(rnd.Between(1 * kKiB, 64 * kKiB), 512, 16 * kKiB, rnd);
        small.changes.push_back(std::move(ch));
    }

    // 2.0.18: one large file under many small elements, grown a little at its end...
    CPatch modi{18, "MODI", {}};
    {
        const std::string strName = "data/world.idx";
        chain.base[strName] = MixedContent(sizes.nModiFile, 4 * kKiB, 256 * kKiB, rnd);
        CChange ch;
        ch.strName = strName;
        ch.bAdd = false;
        ch.elements = SpreadElements(sizes.nModiFile, sizes.nModiElements, 48, rnd);
        ch.nFinalLength = static_cast<std::uint32_t>(sizes.nModiFile + 4 * kKiB);
        modi.changes.push_back(std::move(ch));
    }
    // ...and many files with a few elements each, some cut, some grown, some
    // elements stepping back over bytes just written.
    for (std::size_t i = 0; i < sizes.nModiSmallFiles; ++i) {
        std::string strName = "界面/布局/" + std::string(Pick(kDirNames, rnd)) + "/" + Pick(kFileStems, rnd) +
                              "_" + std::to_string(i) + ".lay";
        const std::size_t nSize = rnd.Between(8 * kKiB, 64 * kKiB);
        chain.base[strName] = MixedContent(nSize, 512, 8 * kKiB, rnd);
        CChange ch;
        ch.strName = strName;
        ch.bAdd = false;
        ch.elements = SpreadElements(nSize, rnd.Between(2, 6), 64, rnd);
        if (rnd.Below(4) == 0)
            ch.elements.push_back(CElement{-static_cast<std::int32_t>(ch.elements.back().data.size()), "rewritten"});
        ch.nFinalLength = static_cast<std::uint32_t>(nSize - nSize / 8 + rnd.Below(nSize / 4));
        modi.changes.push_back(std::move(ch));
    }

    // 2.0.19: a release of the usual shape, under names of its own.
    CPatch release{19, "release", {}};
    const std::size_t nReleaseFiles = sizes.nReleaseReplaced + sizes.nReleaseEdited + sizes.nReleaseNew;
    for (std::size_t i = 0; i < nReleaseFiles; ++i) {
        CChange ch;
        ch.strName = "版本/" + NestedName(rnd, i);
        if (!names.insert(ch.strName).second)
            continue;
        if (i < sizes.nReleaseReplaced) {
            chain.base[ch.strName] = MixedContent(rnd.Between(4 * kKiB, 96 * kKiB), 512, 16 * kKiB, rnd);
            ch.content = MixedContent(rnd.Between(8 * kKiB, 120 * kKiB), 512, 16 * kKiB, rnd);
        } else if (i < sizes.nReleaseReplaced + sizes.nReleaseEdited) {
            const std::size_t nSize = rnd.Between(8 * kKiB, 128 * kKiB);
            chain.base[ch.strName] = MixedContent(nSize, 512, 16 * kKiB, rnd);
            ch.bAdd = false;
            ch.elements = SpreadElements(nSize, rnd.Between(2, 40), 64, rnd);
            ch.nFinalLength = static_cast<std::uint32_t>(nSize - nSize / 16 + rnd.Below(nSize / 8));
        } else {
            ch.content = MixedContent(rnd.Between(1 * kKiB, 64 * kKiB), 512, 16 * kKiB, rnd);
        }
        release.changes.push_back(std::move(ch));
    }

    for (CPatch* p : {&big, &small, &modi, &release}) {
        std::sort(p->changes.begin() + (p == &modi ? 1 : 0), p->changes.end(),
                  [](const CChange& a, const CChange& b) { return a.strName < b.strName; });
        chain.patches.push_back(std::move(*p));
    }
    return chain;
}

void ApplyChange(std::map<std::string, std::string>& tree, CChange& ch)
{
    std::string& file = tree[ch.strName];
    if (ch.bAdd) {
        file = std::move(ch.content);
        return;
    }
    std::int64_t nPos = 0;
    for (const CElement& el : ch.elements) {
        nPos += el.nSeek;
        const std::size_t nEnd = static_cast<std::size_t>(nPos) + el.data.size();
        if (file.size() < nEnd)
            file.resize(nEnd, '\0');
        file.replace(static_cast<std::size_t>(nPos), el.data.size(), el.data);
        nPos = static_cast<std::int64_t>(nEnd);
    }
    file.resize(ch.nFinalLength, '\0');
}

std::string Gbk(const std::string& strUtf8)
{
    std::optional<std::string> gbk = Utf8ToGbk(strUtf8);
    if (!gbk)
        throw std::runtime_error("not GBK: " + strUtf8);
    return *gbk;
}

CPatchRecord ToRecord(const CChange& ch)
{
    if (ch.bAdd)
        return CPatchRecord::Add(Gbk(ch.strName), ch.content);
    std::vector<CModiElement> elements;
    elements.reserve(ch.elements.size());
    for (const CElement& el : ch.elements)
        elements.push_back(CModiElement{el.nSeek, el.data});
    return CPatchRecord::Modify(Gbk(ch.strName), ch.nFinalLength, elements);
}

void WriteBytes(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content;
}

CFileState StateOf(const std::string& content)
{
    CContentHasher hasher;
    hasher.Update(content.data(), content.size());
    return CFileState{content.size(), hasher.Final()};
}

int Generate(const fs::path& out, const CSizes& sizes, std::uint64_t nSeed, bool bManifest)
{
    CChain chain = BuildChain(sizes, nSeed);
    const fs::path game = out / "game";
    const fs::path patches = out / "patches";
    fs::remove_all(game);
    fs::remove_all(patches);
    fs::create_directories(patches);
    for (const auto& [strName, content] : chain.base)
        WriteBytes(game / strName, content);
    WriteBytes(game / "update.ini", "[Setting]\r\nVersion=2.0." + std::to_string(kBaseBuild) + "\r\n");

    std::ofstream manifest(out / "manifest.tsv", std::ios::trunc);
    manifest << "build\tkind\trecords\tlargest_record\tbody_bytes\n";
    // chain.base follows the chain from here on, for the patches' own manifests.
    std::map<std::string, std::string>& tree = chain.base;
    for (CPatch& patch : chain.patches) {
        std::vector<CPatchRecord> records;
        CManifest patchManifest;
        std::size_t nLargest = 0;
        std::size_t nBody = 4; // the trailer
        for (CChange& ch : patch.changes) {
            records.push_back(ToRecord(ch));
            const std::size_t nRecord = UpdateSec::kFixedSize + records.back().strName.size() + 1 +
                                        records.back().data.size();
            nLargest = std::max(nLargest, nRecord);
            nBody += nRecord;
            if (!bManifest)
                continue;
            CManifestRecord rec{records.back().dwType, records.back().strName, std::nullopt, {}};
            if (!ch.bAdd)
                rec.before = StateOf(tree[ch.strName]);
            ApplyChange(tree, ch);
            rec.after = StateOf(tree[ch.strName]);
            patchManifest.records.push_back(std::move(rec));
        }
        const PatchHeader header{QDBZ, PackBuild(patch.nBuild), 0};
        const fs::path file = patches / PatchFileName(patch.nBuild);
        WritePatchFile(file.string(), header, records);
        if (bManifest) {
            for (const auto& [strName, content] : tree)
                patchManifest.files.push_back({Gbk(strName), StateOf(content)});
            std::ofstream(file, std::ios::binary | std::ios::app) << EncodeManifest(patchManifest);
        }
        manifest << patch.nBuild << '\t' << patch.pszKind << '\t' << records.size() << '\t' << nLargest << '\t'
                 << nBody << '\n';
        std::printf("%s: %zu records, largest %zu bytes, body %zu bytes, file %ju bytes\n", file.c_str(),
                    records.size(), nLargest, nBody, static_cast<std::uintmax_t>(fs::file_size(file)));
    }
    if (!manifest.flush())
        throw std::runtime_error("cannot write the manifest");
    return 0;
}

int Verify(const fs::path& game, const CSizes& sizes, std::uint64_t nSeed)
{
    CChain chain = BuildChain(sizes, nSeed);
    std::map<std::string, std::string>& expected = chain.base;
    for (CPatch& patch : chain.patches)
        for (CChange& ch : patch.changes)
            ApplyChange(expected, ch);

    std::size_t nFound = 0;
    int nBad = 0;
    for (const auto& entry : fs::recursive_directory_iterator(game)) {
        if (!entry.is_regular_file())
            continue;
        const std::string strName = fs::relative(entry.path(), game).generic_string();
        if (strName == "update.ini")
            continue;
        ++nFound;
        auto it = expected.find(strName);
        if (it == expected.end()) {
            std::fprintf(stderr, "verify: unexpected file %s\n", strName.c_str());
            ++nBad;
        } else if (ReadBytes(entry.path()) != it->second) {
            std::fprintf(stderr, "verify: %s differs from what the chain makes\n", strName.c_str());
            ++nBad;
        }
    }
    if (nFound != expected.size()) {
        std::fprintf(stderr, "verify: %zu files found, %zu expected\n", nFound, expected.size());
        ++nBad;
    }
    if (nBad)
        return 1;
    std::printf("verify: %zu files as expected\n", nFound);
    return 0;
}

int Usage()
{
    std::fputs("usage: qd4bench_gen --out DIR [--size full|tiny] [--seed N] [--manifest]\n"
               "       qd4bench_gen --verify GAME_DIR [--size full|tiny] [--seed N]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string strOut, strVerify, strSize = "full";
    std::uint64_t nSeed = 20240601;
    bool bManifest = false;
    for (int i = 1; i < argc; ++i) {
        const std::string strArg = argv[i];
        if (strArg == "--manifest") {
            bManifest = true;
            continue;
        }
        if (i + 1 >= argc)
            return Usage();
        const std::string strValue = argv[++i];
        if (strArg == "--out")
            strOut = strValue;
        else if (strArg == "--verify")
            strVerify = strValue;
        else if (strArg == "--size")
            strSize = strValue;
        else if (strArg == "--seed")
            nSeed = std::stoull(strValue);
        else
            return Usage();
    }
    if (strOut.empty() == strVerify.empty() || (strSize != "full" && strSize != "tiny"))
        return Usage();
    const CSizes& sizes = strSize == "full" ? kFull : kTiny;
    try {
        return strOut.empty() ? Verify(strVerify, sizes, nSeed) : Generate(strOut, sizes, nSeed, bManifest);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qd4bench_gen: %s\n", e.what());
        return 1;
    }
}
