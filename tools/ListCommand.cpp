#include "tools/Commands.h"
#include "tools/PatchList.h"

#include "engine/PatchFormat.h"
#include "engine/PatchReader.h"
#include "engine/UpdateSec.h"
#include "platform/FileName.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

namespace qd4::tool {
namespace {

const char kUsage[] =
    "usage: qd4tool list FILE [--json]\n"
    "\n"
    "Shows what the patch file FILE holds: its header (whether the magic is\n"
    "good, the version the patch produces, the extra word), one line per record\n"
    "(kind, final length of a MODI, data length, number of edit elements of a\n"
    "MODI, name) and a summary. The whole compressed body is read, so a damaged\n"
    "or truncated file shows up with the text the update program would show.\n"
    "A file named patch2.0.N.qd4 must produce version 2.0.N.\n"
    "\n"
    "  --json    one JSON document on standard output instead\n"
    "\n"
    "Exit status: 0 when the update program would read the file to its end and\n"
    "take every record; 1 otherwise; 2 for a usage error.\n";

struct CListedRecord {
    std::uint32_t dwType = 0;
    std::uint32_t dwFinalLength = 0;
    std::optional<std::string> strName; // UTF-8; none when the stored name is not GBK
    std::string strNameBytes;           // as stored, up to the zero
    std::uint32_t dwDataLength = 0;
    std::uint64_t nElements = 0;
    std::string strProblem; // why the update program would refuse the record
};

std::string BaseName(const std::string& strPath)
{
    std::size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

// The build that a name like patch2.0.N.qd4 promises, as the program forms it.
std::optional<int> BuildOfName(const std::string& strName)
{
    const std::string strPrefix = "patch2.0.", strSuffix = ".qd4";
    if (strName.size() <= strPrefix.size() + strSuffix.size() || strName.compare(0, strPrefix.size(), strPrefix) ||
        strName.compare(strName.size() - strSuffix.size(), strSuffix.size(), strSuffix))
        return std::nullopt;
    const std::string strDigits = strName.substr(strPrefix.size(), strName.size() - strPrefix.size() - strSuffix.size());
    if (strDigits.size() > 5 || (strDigits.size() > 1 && strDigits[0] == '0'))
        return std::nullopt;
    long n = 0;
    for (char c : strDigits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > 0xFFFF)
        return std::nullopt;
    return static_cast<int>(n);
}

std::string VersionText(PackedVersion n)
{
    return std::to_string(n >> 24) + "." + std::to_string((n >> 16) & 0xFF) + "." + std::to_string(n & 0xFFFF);
}

std::string Hex32(std::uint32_t n)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%08X", n);
    return sz;
}

std::string KindText(std::uint32_t dwType)
{
    if (dwType == ADDF)
        return "ADDF";
    if (dwType == MODI)
        return "MODI";
    return "?" + Hex32(dwType);
}

// Takes a record apart for the listing, with section application's word on
// whether it would refuse it.
CListedRecord ListRecord(const unsigned char* pSec)
{
    CListedRecord rec;
    rec.dwType = ReadLe32(pSec + UpdateSec::kTypeOffset);
    rec.dwFinalLength = ReadLe32(pSec + UpdateSec::kFinalLengthOffset);
    const std::uint32_t c = ReadLe32(pSec + UpdateSec::kNameLengthOffset);
    const char* pName = reinterpret_cast<const char*>(pSec + UpdateSec::kNameOffset);
    rec.dwDataLength = ReadLe32(pSec + UpdateSec::DataLengthOffset(c));
    const unsigned char* pData = pSec + UpdateSec::DataOffset(c);

    const std::string strField(pName, c);
    const std::size_t nZero = strField.find('\0');
    rec.strNameBytes = strField.substr(0, nZero);
    rec.strName = GbkToUtf8(rec.strNameBytes);

    if (const char* pszProblem = UpdateSecProblem(pSec))
        rec.strProblem = pszProblem;

    // The elements as far as the list holds whole heads.
    if (rec.dwType == MODI)
        for (std::uint64_t k = 0; k < rec.dwDataLength && rec.dwDataLength - k >= ModiChunk::kHeadSize;
             ++rec.nElements)
            k += ModiChunk::kHeadSize + ReadLe32(pData + k + ModiChunk::kCountOffset);
    return rec;
}

// The length of the UTF-8 sequence at str[i], or 0 when none starts there.
std::size_t Utf8Length(const std::string& str, std::size_t i)
{
    const unsigned char c = static_cast<unsigned char>(str[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > str.size())
        return 0;
    for (std::size_t j = 1; j < n; ++j)
        if ((static_cast<unsigned char>(str[i + j]) & 0xC0) != 0x80)
            return 0;
    return n;
}

// Control characters and bytes that are not UTF-8 shown as \xNN, so that
// any name prints on one line.
std::string Printable(const std::string& str)
{
    std::string strOut;
    for (std::size_t i = 0; i < str.size();) {
        const std::size_t n = Utf8Length(str, i);
        const unsigned char c = static_cast<unsigned char>(str[i]);
        if (n > 0 && c >= 0x20 && c != 0x7F) {
            strOut.append(str, i, n);
            i += n;
        } else {
            char sz[8];
            std::snprintf(sz, sizeof sz, "\\x%02X", c);
            strOut += sz;
            ++i;
        }
    }
    return strOut;
}

// Bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& str)
{
    std::string strOut = "\"";
    for (std::size_t i = 0; i < str.size();) {
        const std::size_t n = Utf8Length(str, i);
        const unsigned char c = static_cast<unsigned char>(str[i]);
        if (n == 0) {
            strOut += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(c);
        } else if (c < 0x20) {
            char sz[8];
            std::snprintf(sz, sizeof sz, "\\u%04x", c);
            strOut += sz;
        } else {
            strOut.append(str, i, n);
        }
        i += n;
    }
    return strOut + "\"";
}

std::string HexBytes(const std::string& str)
{
    std::string strOut;
    char sz[4];
    for (char c : str) {
        std::snprintf(sz, sizeof sz, "%02X", static_cast<unsigned char>(c));
        strOut += sz;
    }
    return strOut;
}

std::string RecordName(const CListedRecord& rec)
{
    return rec.strName ? *rec.strName : rec.strNameBytes;
}

class CListing {
public:
    CListing(const std::string& strPath, bool bJson, std::ostream& out, std::ostream& err)
        : m_strPath(strPath), m_bJson(bJson), m_out(out), m_err(err)
    {
    }

    int Run();

private:
    void Header();
    void Record(const CListedRecord& rec);
    void Summary();
    void Problem(const std::string& strText)
    {
        if (m_strError.empty())
            m_strError = strText;
    }

    std::string m_strPath;
    bool m_bJson;
    std::ostream& m_out;
    std::ostream& m_err;
    std::optional<PatchHeader> m_header;
    std::string m_strError;
    bool m_bEnded = false;
    std::uint64_t m_nRecords = 0, m_nAdd = 0, m_nModi = 0, m_nDataBytes = 0;
};

int CListing::Run()
{
    const std::string strName = BaseName(m_strPath);
    if (std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(m_strPath.c_str(), "rb"), std::fclose);
        file) {
        unsigned char bytes[PatchHeader::kSize];
        if (std::fread(bytes, sizeof bytes, 1, file.get()) == 1)
            m_header = PatchHeader::Decode(bytes);
    }

    // The reader checks the version against the one asked for; here that is
    // the file's own, and a name that promises another is checked below.
    // A listing never looks into an ADDF's content: large ones stay in the
    // stream, and the next read passes over them.
    CPatchReader reader(m_header ? m_header->dwVersion : 0, strName, std::size_t(1) << 20);
    Header();
    if (reader.Open(m_strPath)) {
        while (const unsigned char* pSec = reader.ReadUpdateSec()) {
            CListedRecord rec = ListRecord(pSec);
            if (!rec.strProblem.empty())
                Problem(strName + "含有不合法的数据节!");
            Record(rec);
        }
        m_bEnded = reader.IsEnd();
    }
    if (!m_bEnded)
        Problem(reader.GetError());
    if (std::optional<int> nBuild = BuildOfName(strName);
        nBuild && m_header && m_header->dwMagic == QDBZ && m_header->dwVersion != (0x02000000u | unsigned(*nBuild)))
        Problem(strName + " 版本号不正确!");
    Summary();
    if (!m_strError.empty())
        m_err << "qd4tool list: " << m_strError << "\n";
    return m_strError.empty() ? 0 : 1;
}

void CListing::Header()
{
    if (m_bJson) {
        m_out << "{\n  \"file\": " << JsonString(m_strPath) << ",\n  \"header\": ";
        if (m_header)
            m_out << "{\"magic\": " << JsonString(Hex32(m_header->dwMagic))
                  << ", \"magicGood\": " << (m_header->dwMagic == QDBZ ? "true" : "false")
                  << ", \"version\": " << JsonString(VersionText(m_header->dwVersion))
                  << ", \"versionValue\": " << m_header->dwVersion << ", \"extra\": " << m_header->dwExtra << "}";
        else
            m_out << "null";
        m_out << ",\n  \"records\": [";
        return;
    }
    m_out << Printable(m_strPath) << ": ";
    if (!m_header) {
        m_out << "no header\n";
        return;
    }
    m_out << "magic " << Hex32(m_header->dwMagic) << (m_header->dwMagic == QDBZ ? " (good)" : " (bad)")
          << ", version " << VersionText(m_header->dwVersion) << ", extra " << Hex32(m_header->dwExtra) << "\n";
}

void CListing::Record(const CListedRecord& rec)
{
    const bool bModi = rec.dwType == MODI;
    if (m_bJson) {
        m_out << (m_nRecords ? ",\n    " : "\n    ") << "{\"kind\": " << JsonString(KindText(rec.dwType))
              << ", \"name\": " << (rec.strName ? JsonString(*rec.strName) : "null");
        if (!rec.strName)
            m_out << ", \"nameBytes\": " << JsonString(HexBytes(rec.strNameBytes));
        if (bModi)
            m_out << ", \"finalLength\": " << rec.dwFinalLength;
        m_out << ", \"dataLength\": " << rec.dwDataLength;
        if (bModi)
            m_out << ", \"elements\": " << rec.nElements;
        if (!rec.strProblem.empty())
            m_out << ", \"problem\": " << JsonString(rec.strProblem);
        m_out << "}";
    } else {
        if (!m_nRecords)
            m_out << "kind  final length  data length  elements  name\n";
        char sz[96];
        std::snprintf(sz, sizeof sz, "%-4s  %12s  %11u  %8s  ", KindText(rec.dwType).c_str(),
                      bModi ? std::to_string(rec.dwFinalLength).c_str() : "-", rec.dwDataLength,
                      bModi ? std::to_string(rec.nElements).c_str() : "-");
        m_out << sz << Printable(RecordName(rec));
        if (!rec.strProblem.empty())
            m_out << "  [invalid: " << rec.strProblem << "]";
        m_out << "\n";
    }
    ++m_nRecords;
    m_nAdd += rec.dwType == ADDF;
    m_nModi += bModi;
    m_nDataBytes += rec.dwDataLength;
}

void CListing::Summary()
{
    if (m_bJson) {
        m_out << (m_nRecords ? "\n  ],\n" : "],\n") << "  \"summary\": {\"records\": " << m_nRecords
              << ", \"addf\": " << m_nAdd << ", \"modi\": " << m_nModi << ", \"dataBytes\": " << m_nDataBytes
              << ", \"ended\": " << (m_bEnded ? "true" : "false") << "},\n  \"ok\": "
              << (m_strError.empty() ? "true" : "false")
              << ",\n  \"error\": " << (m_strError.empty() ? "null" : JsonString(m_strError)) << "\n}\n";
        return;
    }
    m_out << m_nRecords << " records (" << m_nAdd << " ADDF, " << m_nModi << " MODI, "
          << m_nRecords - m_nAdd - m_nModi << " other), " << m_nDataBytes << " data bytes; "
          << (m_bEnded ? "the body ends normally" : "the body does not end normally") << "\n";
}

} // namespace

int ListPatch(const std::string& strPath, bool bJson, std::ostream& out, std::ostream& err)
{
    return CListing(strPath, bJson, out, err).Run();
}

int RunList(const Args& args)
{
    std::optional<std::string> strFile;
    bool bJson = false;
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--json") {
            bJson = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "qd4tool list: unknown option '%s'\n\n%s", arg.c_str(), kUsage);
            return 2;
        } else if (strFile) {
            std::fprintf(stderr, "qd4tool list: one FILE only\n\n%s", kUsage);
            return 2;
        } else {
            strFile = arg;
        }
    }
    if (!strFile) {
        std::fprintf(stderr, "qd4tool list: FILE is missing\n\n%s", kUsage);
        return 2;
    }
    return ListPatch(*strFile, bJson, std::cout, std::cerr);
}

} // namespace qd4::tool
