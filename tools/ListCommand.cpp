/*
 * Implements `qd4tool list`: the subcommand's declaration and one listing pass over a patch file.
 * CListing::Run drives it in a fixed order. The raw header is read straight from the file, a
 * CPatchReader then decodes every record, ListRecord takes each one apart and Record prints or
 * collects it, and the summary, manifest and signature follow. Text output is written as it goes,
 * while with --json every step fills one ordered JSON document that is printed at the end. The
 * first problem found is kept, decides the exit status and goes to the error stream in either
 * mode.
 */
#include "tools/Commands.h"
#include "tools/PatchList.h"

#include "engine/format/EditList.h"
#include "engine/format/Manifest.h"
#include "engine/format/PatchFormat.h"
#include "engine/format/PatchReader.h"
#include "engine/format/Record.h"
#include "engine/Messages.h"
#include "engine/run/ChainSignatures.h"
#include "engine/run/TrustedKeys.h"
#include "engine/run/Version.h"
#include "platform/FileName.h"
#include "tools/Printable.h"
#include "tools/UserFolders.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

namespace qd4::tool {
namespace {

// Printed as the subcommand's footer under --help by AddListCommand.
const char kAbout[] =
    "Shows what the patch file FILE holds: its header (whether the magic is\n"
    "good, the version the patch produces, the extra word), one line per record\n"
    "(kind, final length of a MODI, data length, number of edit elements of a\n"
    "MODI, name) and a summary. The whole compressed body is read, so a damaged\n"
    "or truncated file shows up with the text the update program would show.\n"
    "A file named patch2.0.N.qd4 must produce version 2.0.N.\n"
    "\n"
    "Then the summary of the manifest after the compressed stream (none;\n"
    "damaged, and why, when bytes follow the stream but are not one; or its\n"
    "records, the files of the build, the bytes written and the peak extra\n"
    "space), and the state of the signature FILE.minisig beside it: none;\n"
    "good, by a trusted key; bad; by a key that is not trusted; or not checked\n"
    "when no key is trusted (see apply --help for where trusted keys are).\n"
    "Neither changes the exit status.\n"
    "\n"
    "Exit status: 0 when the update program would read the file to its end and\n"
    "take every record; 1 otherwise; 2 for a usage error.";

using CJson = nlohmann::ordered_json;

// One decoded record as the listing shows it; the lengths are copied unchanged from the section
// fields, and strProblem stays empty for a record that section application would take.
struct CListedRecord {
    std::uint32_t dwType = 0;
    std::uint32_t dwFinalLength = 0;
    std::optional<std::string> strName; // UTF-8; none when the stored name is not GBK
    std::string strNameBytes;           // as stored, up to the zero
    std::uint32_t dwDataLength = 0;
    // Counted only for a MODI; stays zero for every other kind.
    std::uint64_t nElements = 0;
    std::string strProblem; // why the update program would refuse the record
};

// The text after the last slash, or the whole path when there is none: "dir/patch2.0.5.qd4" gives
// "patch2.0.5.qd4".
std::string BaseName(const std::string& strPath)
{
    std::size_t nSlash = strPath.rfind('/');
    return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

// The build that a name like patch2.0.N.qd4 promises, as the program forms it.
std::optional<int> BuildOfName(const std::string& strName)
{
    const std::string strPrefix = "patch2.0.", strSuffix = ".qd4";
    // The name must be longer than prefix and suffix together, so at least one character lies
    // between them; compare returns nonzero on a mismatch, which rejects the name.
    if (strName.size() <= strPrefix.size() + strSuffix.size() || strName.compare(0, strPrefix.size(), strPrefix) ||
        strName.compare(strName.size() - strSuffix.size(), strSuffix.size(), strSuffix))
        return std::nullopt;
    const std::string strDigits = strName.substr(strPrefix.size(), strName.size() - strPrefix.size() - strSuffix.size());
    // A leading zero is refused unless it is the only digit: "patch2.0.07.qd4" promises nothing,
    // while "patch2.0.0.qd4" goes on to parsing.
    if (strDigits.size() > 1 && strDigits[0] == '0')
        return std::nullopt;
    return ParseBuildNumber(strDigits);
}

std::string Hex32(std::uint32_t n)
{
    char sz[16];
    // Eight uppercase hex digits after 0x, so 26 gives "0x0000001A"; ten characters and the
    // terminator fit the buffer.
    std::snprintf(sz, sizeof sz, "0x%08X", n);
    return sz;
}

std::string KindText(std::uint32_t dwType)
{
    if (dwType == ADDF)
        return "ADDF";
    if (dwType == MODI)
        return "MODI";
    // Any other type word is shown by its value, so 0x12345678 lists as "?0x12345678".
    return "?" + Hex32(dwType);
}

// Takes a record apart for the listing, with section application's word on
// whether it would refuse it.
CListedRecord ListRecord(const unsigned char* pSec)
{
    const CUpdateSecFields fields = ReadUpdateSecFields(pSec);
    CListedRecord rec;
    rec.dwType = fields.dwType;
    rec.dwFinalLength = fields.dwFinalLength;
    rec.dwDataLength = fields.dwDataLength;
    rec.strNameBytes = fields.strNameBytes;
    // Empty when the stored bytes are not GBK; RecordName and Record then fall back to the raw
    // bytes.
    rec.strName = GbkToUtf8(rec.strNameBytes);

    // RecordProblem gives null for a record it would take; either way the record is still listed.
    if (const char* pszProblem = RecordProblem(pSec))
        rec.strProblem = pszProblem;

    // The elements as far as the list holds whole heads.
    if (rec.dwType == MODI)
        rec.nElements = CountEditElements(fields.pData, rec.dwDataLength);
    return rec;
}

std::string HexBytes(const std::string& str)
{
    std::string strOut;
    char sz[4];
    for (char c : str) {
        // Two uppercase digits per byte with no separator: the bytes 0x41 0x42 give "4142"; the
        // buffer holds two digits and the terminator.
        std::snprintf(sz, sizeof sz, "%02X", static_cast<unsigned char>(c));
        strOut += sz;
    }
    return strOut;
}

std::string RecordName(const CListedRecord& rec)
{
    return rec.strName ? *rec.strName : rec.strNameBytes;
}

// One listing of one file: Run calls the private steps in order and they share the counters and
// flags below, so each instance serves a single run.
class CListing {
public:
    CListing(const std::string& strPath, bool bJson, std::ostream& out, std::ostream& err,
             const CApplyOptions& options)
        : m_strPath(strPath), m_bJson(bJson), m_out(out), m_err(err), m_options(options)
    {
    }

    int Run();

private:
    void Header();
    void Record(const CListedRecord& rec);
    void Summary();
    void Manifest();
    void Signature();
    // Only the first problem is kept, so later ones never replace the message that decides the
    // exit status.
    void Problem(const std::string& strText)
    {
        if (m_strError.empty())
            m_strError = strText;
    }

    std::string m_strPath;
    bool m_bJson;
    std::ostream& m_out;
    std::ostream& m_err;
    // Held by reference, so the caller's options must outlive the listing.
    const CApplyOptions& m_options;
    CJson m_doc; // the JSON document, written whole at the end
    std::optional<PatchHeader> m_header;
    std::string m_strError;
    bool m_bEnded = false;
    bool m_bNoTrailer = false; // the stream ends right after the last record
    // Passed as is to the manifest reading; it stays empty when the body does not end normally.
    std::optional<std::uint64_t> m_nStreamEnd; // where the compressed stream ends, once read to it
    std::uint64_t m_nRecords = 0, m_nAdd = 0, m_nModi = 0, m_nDataBytes = 0;
};

int CListing::Run()
{
    const std::string strName = BaseName(m_strPath);
    // The header is read straight from the file, apart from the reader, so it is listed even when
    // decoding fails; a file shorter than a header leaves m_header empty and the reader is asked
    // for version 0.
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
            // An invalid record marks the run as failed but is still listed, and the loop reads
            // on.
            if (!rec.strProblem.empty())
                Problem(InvalidSectionText(strName));
            Record(rec);
        }
        // Taken after the loop stops, whether at the body's end or on an error.
        m_bEnded = reader.IsEnd();
        m_bNoTrailer = reader.IsMissingTrailer();
        if (m_bEnded)
            m_nStreamEnd = reader.GetCompressedPosition();
    }
    if (!m_bEnded) {
        // The advice about the game concerns an update, not a listing.
        std::string strError = reader.GetError();
        // The game line is cut only where it ends the text exactly; a message holding it elsewhere
        // stays whole.
        const std::size_t nAt = strError.rfind(kGameNotRunningLine);
        if (nAt != std::string::npos && nAt + std::strlen(kGameNotRunningLine) == strError.size())
            strError.erase(nAt);
        // The reader's advice, when there is any, follows on its own line.
        if (!reader.GetErrorAdvice().empty())
            strError += "\n" + reader.GetErrorAdvice();
        Problem(strError);
    }
    // Checked only when the magic is good and the name has the patch2.0.N.qd4 form; patch2.0.7.qd4
    // whose header holds a version other than PackBuild(7) fails with the version text.
    if (std::optional<int> nBuild = BuildOfName(strName);
        nBuild && m_header && m_header->dwMagic == QDBZ && m_header->dwVersion != PackBuild(*nBuild))
        Problem(BadPatchVersionText(strName));
    // These three run even after a problem, and none of them calls Problem.
    Summary();
    Manifest();
    Signature();
    if (m_bJson) {
        m_doc["ok"] = m_strError.empty();
        // The key is always present: null on success, the first problem's text otherwise.
        m_doc["error"] = nullptr;
        if (!m_strError.empty())
            m_doc["error"] = m_strError;
        // Names that are not UTF-8 (a path, a file name in the error) show U+FFFD.
        m_out << m_doc.dump(2, ' ', false, CJson::error_handler_t::replace) << "\n";
    }
    // The problem goes to the error stream in JSON mode too, so standard output holds only the
    // document.
    if (!m_strError.empty())
        m_err << "qd4tool list: " << Printable(m_strError, true) << "\n";
    return m_strError.empty() ? 0 : 1;
}

void CListing::Header()
{
    if (m_bJson) {
        m_doc["file"] = m_strPath;
        // Null when the file could not supply a whole header.
        m_doc["header"] = nullptr;
        if (m_header)
            m_doc["header"] = {{"magic", Hex32(m_header->dwMagic)},
                               {"magicGood", m_header->dwMagic == QDBZ},
                               {"version", FormatPackedVersion(m_header->dwVersion)},
                               {"versionValue", m_header->dwVersion},
                               {"extra", m_header->dwExtra}};
        // Record appends to this array, so it must exist before the first record arrives.
        m_doc["records"] = CJson::array();
        return;
    }
    m_out << Printable(m_strPath) << ": ";
    if (!m_header) {
        // A file that cannot be opened or is shorter than a header.
        m_out << "no header\n";
        return;
    }
    m_out << "magic " << Hex32(m_header->dwMagic) << (m_header->dwMagic == QDBZ ? " (good)" : " (bad)")
          << ", version " << FormatPackedVersion(m_header->dwVersion) << ", extra " << Hex32(m_header->dwExtra) << "\n";
}

void CListing::Record(const CListedRecord& rec)
{
    const bool bModi = rec.dwType == MODI;
    if (m_bJson) {
        CJson record = {{"kind", KindText(rec.dwType)}, {"name", nullptr}};
        if (rec.strName)
            record["name"] = *rec.strName;
        else
            record["nameBytes"] = HexBytes(rec.strNameBytes);
        if (bModi)
            record["finalLength"] = rec.dwFinalLength;
        record["dataLength"] = rec.dwDataLength;
        if (bModi)
            record["elements"] = rec.nElements;
        if (!rec.strProblem.empty())
            record["problem"] = rec.strProblem;
        m_doc["records"].push_back(std::move(record));
    } else {
        // The column heads are printed once, before the first record, because m_nRecords counts
        // the records already listed.
        if (!m_nRecords)
            m_out << "kind  final length  data length  elements  name\n";
        char sz[96];
        // Columns are padded to the heads' widths, with "-" for an ADDF's final length and
        // elements; the buffer leaves room for an unknown kind's eleven characters.
        std::snprintf(sz, sizeof sz, "%-4s  %12s  %11u  %8s  ", KindText(rec.dwType).c_str(),
                      bModi ? std::to_string(rec.dwFinalLength).c_str() : "-", rec.dwDataLength,
                      bModi ? std::to_string(rec.nElements).c_str() : "-");
        m_out << sz << Printable(RecordName(rec));
        if (!rec.strProblem.empty())
            m_out << "  [invalid: " << rec.strProblem << "]";
        m_out << "\n";
    }
    ++m_nRecords;
    // Booleans add as 0 or 1; records that are neither ADDF nor MODI show up in the summary as
    // other.
    m_nAdd += rec.dwType == ADDF;
    m_nModi += bModi;
    m_nDataBytes += rec.dwDataLength;
}

void CListing::Summary()
{
    if (m_bJson) {
        m_doc["summary"] = {{"records", m_nRecords}, {"addf", m_nAdd},          {"modi", m_nModi},
                            {"dataBytes", m_nDataBytes}, {"ended", m_bEnded},
                            {"noTrailer", m_bNoTrailer}};
        return;
    }
    // Ending normally is tested first, so the no-trailer text appears only for a body that did not
    // end normally.
    m_out << m_nRecords << " records (" << m_nAdd << " ADDF, " << m_nModi << " MODI, "
          << m_nRecords - m_nAdd - m_nModi << " other), " << m_nDataBytes << " data bytes; "
          << (m_bEnded       ? "the body ends normally"
              : m_bNoTrailer ? "no trailer: the body ends right after its last record"
                             : "the body does not end normally")
          << "\n";
}

void CListing::Manifest()
{
    // The stream's end position is known only when the body ended normally; otherwise std::nullopt
    // is passed.
    const CManifestRead read = ReadPatchFileManifest(*m_options.pPosix, m_strPath, m_nStreamEnd);
    const std::optional<CManifest>& manifest = read.manifest;
    if (m_bJson) {
        m_doc["manifest"] = nullptr;
        // In JSON the value stays null when there is neither a manifest nor damage.
        if (manifest)
            m_doc["manifest"] = {{"records", manifest->records.size()},
                                 {"files", manifest->files.size()},
                                 {"bytesWritten", manifest->nBytesWritten},
                                 {"peakExtraSpace", manifest->nPeakExtra}};
        else if (read.IsDamaged())
            m_doc["manifest"] = {{"damaged", read.strDamage}};
        return;
    }
    if (read.IsDamaged()) {
        m_out << "manifest: damaged (" << read.strDamage << ")\n";
        return;
    }
    if (!manifest) {
        m_out << "manifest: none\n";
        return;
    }
    m_out << "manifest: " << manifest->records.size() << " records, " << manifest->files.size()
          << " files in the build, " << manifest->nBytesWritten << " bytes written, " << manifest->nPeakExtra
          << " bytes of peak extra space\n";
}

void CListing::Signature()
{
    CPosixCalls& calls = *m_options.pPosix;
    const std::size_t nSlash = m_strPath.rfind('/');
    // The folder keeps its trailing slash, so "dir/x.qd4" gives "dir/"; a bare name is looked for
    // in ".".
    const std::string strDir = nSlash == std::string::npos ? "." : m_strPath.substr(0, nSlash + 1);
    const CTrustedKeys trusted = LoadTrustedKeys(m_options);
    const CPatchSignature sig =
        CheckPatchSignature(calls, m_strPath, SignaturePathOf(calls, strDir, BaseName(m_strPath)), trusted.keys);
    std::string strState;
    switch (sig.state) {
    case SignatureState::Unsigned: strState = "none"; break;
    case SignatureState::Good: strState = "good"; break;
    case SignatureState::Bad: strState = "bad"; break;
    // An unknown key reads as unchecked when no key is trusted, and as untrusted when keys are
    // trusted but the signature names another.
    case SignatureState::UnknownKey: strState = trusted.keys.empty() ? "unchecked" : "untrusted"; break;
    }
    // A trusted-key file that is not a public key is reported, but the listing does not fail.
    if (!trusted.strBadFile.empty())
        m_err << "qd4tool list: " << Printable(trusted.strBadFile) << ": not a minisign public key\n";
    if (m_bJson) {
        CJson doc = {{"state", strState}};
        // Key id and trusted comment are added only when the signature file could be parsed, and
        // the key's comment only when sig holds a key.
        if (sig.sig) {
            doc["keyId"] = MinisignKeyIdText(sig.sig->keyId);
            doc["trustedComment"] = sig.sig->strTrustedComment;
        }
        if (sig.key)
            doc["keyComment"] = sig.key->strComment;
        m_doc["signature"] = doc;
        return;
    }
    m_out << "signature: ";
    if (sig.state == SignatureState::Unsigned) {
        m_out << "none\n";
        return;
    }
    // A signature file that exists but cannot be parsed yields no sig and is shown as bad.
    if (!sig.sig) {
        m_out << "bad (the signature file is not one)\n";
        return;
    }
    const std::string strKey = "key " + MinisignKeyIdText(sig.sig->keyId);
    switch (sig.state) {
    case SignatureState::Good: m_out << "good, by " << strKey << " (" << Printable(sig.key->strComment) << ")"; break;
    case SignatureState::Bad: m_out << "bad, said to be by " << strKey; break;
    default:
        m_out << "by " << strKey << (trusted.keys.empty() ? ", not checked: no key is trusted" : ", which is not trusted");
    }
    m_out << "; trusted comment: " << Printable(sig.sig->strTrustedComment) << "\n";
}

} // namespace

int ListPatch(const std::string& strPath, bool bJson, std::ostream& out, std::ostream& err,
              const CApplyOptions& options)
{
    // A fresh listing for the single run it serves.
    return CListing(strPath, bJson, out, err, options).Run();
}

void AddListCommand(CLI::App& app, CommandRun& run)
{
    CLI::App* sub = app.add_subcommand("list", "show a patch file's header and records");
    sub->footer(kAbout);
    // Kept behind a shared_ptr so the values CLI11 writes outlive this function and both lambdas
    // below share them.
    struct CListArgs {
        std::string strFile;
        bool bJson = false;
        CApplyOptions options;
    };
    auto args = std::make_shared<CListArgs>();
    sub->add_option("FILE", args->strFile, "the patch file")->required();
    sub->add_flag("--json", args->bJson, "one JSON document on standard output instead");
    // With allow_extra_args(false), each --trusted-key takes one FILE; repeating the option
    // gathers more.
    sub->add_option("--trusted-key", args->options.trustedKeyFiles,
                    "check the signature against the minisign public key FILE as well (may be repeated)")
        ->type_name("FILE")
        ->allow_extra_args(false);
    // The callback runs only when the command line chooses list and only sets run; the listing
    // happens later, when the caller invokes run, so run must still be alive then.
    sub->callback([&run, args] {
        run = [args] {
            // User folders are filled only when the command runs, not while the command line is
            // parsed.
            FillUserFolders(args->options);
            return ListPatch(args->strFile, args->bJson, std::cout, std::cerr, args->options);
        };
    });
}

} // namespace qd4::tool
