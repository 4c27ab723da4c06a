#include "platform/FileName.h"

#include "platform/AsciiCase.h"

#include <cerrno>
#include <dirent.h>
#include <iconv.h>
#include <memory>
#include <sys/stat.h>
#include <unordered_map>

namespace qd4 {
namespace {

// Converts with iconv; std::nullopt on any invalid or unrepresentable input.
std::optional<std::string> Convert(const char* pszTo, const char* pszFrom, const std::string& strIn)
{
    iconv_t cd = iconv_open(pszTo, pszFrom);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::unique_ptr<void, int (*)(iconv_t)> guard(cd, iconv_close);

    std::string strOut(strIn.size() * 2 + 8, '\0');
    char* pIn = const_cast<char*>(strIn.data());
    size_t nInLeft = strIn.size();
    size_t nDone = 0;
    for (;;) {
        char* pOut = strOut.data() + nDone;
        size_t nOutLeft = strOut.size() - nDone;
        size_t r = iconv(cd, &pIn, &nInLeft, &pOut, &nOutLeft);
        nDone = strOut.size() - nOutLeft;
        if (r != static_cast<size_t>(-1)) {
            // iconv counts irreversible conversions; GBK has none we accept.
            if (r != 0)
                return std::nullopt;
            break;
        }
        if (errno != E2BIG)
            return std::nullopt;
        strOut.resize(strOut.size() * 2);
    }
    strOut.resize(nDone);
    return strOut;
}

} // namespace

std::optional<std::string> GbkToUtf8(const std::string& strGbk)
{
    return Convert("UTF-8", "GBK", strGbk);
}

std::optional<std::string> Utf8ToGbk(const std::string& strUtf8)
{
    return Convert("GBK", "UTF-8", strUtf8);
}

std::vector<std::string> SplitPathComponents(const std::string& strPath)
{
    std::vector<std::string> components;
    std::string strCurrent;
    for (char c : strPath) {
        if (c == '/' || c == '\\') {
            if (!strCurrent.empty())
                components.push_back(std::move(strCurrent));
            strCurrent.clear();
        } else {
            strCurrent += c;
        }
    }
    if (!strCurrent.empty())
        components.push_back(std::move(strCurrent));
    return components;
}

namespace {

std::string AsciiLower(const std::string& str)
{
    std::string strLower(str);
    for (char& c : strLower)
        c = AsciiToLower(c);
    return strLower;
}

// The entries of one directory by their ASCII lower-case name. Several may
// differ only in case; the first in name order is kept, so the choice does
// not depend on the order in which the directory lists them.
using CListing = std::unordered_map<std::string, std::string>;

void AddEntry(CListing& listing, const std::string& strName)
{
    auto [it, bNew] = listing.emplace(AsciiLower(strName), strName);
    if (!bNew && strName < it->second)
        it->second = strName;
}

CListing ReadListing(const std::string& strDir)
{
    CListing listing;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(strDir.c_str()), closedir);
    if (dir)
        while (const dirent* entry = readdir(dir.get()))
            AddEntry(listing, entry->d_name);
    return listing;
}

// The listings of the open scope, by directory; null while none is open.
std::unordered_map<std::string, CListing>* g_pListings = nullptr;
// A patch touching more directories than this reads the oldest ones again
// rather than holding every name of the installation.
constexpr std::size_t kMaxListings = 256;

} // namespace

CDirectoryListingScope::CDirectoryListingScope() : m_bOwner(g_pListings == nullptr)
{
    if (m_bOwner)
        g_pListings = new std::unordered_map<std::string, CListing>();
}

CDirectoryListingScope::~CDirectoryListingScope()
{
    if (m_bOwner) {
        delete g_pListings;
        g_pListings = nullptr;
    }
}

void NoteEntryCreated(const std::string& strDir, const std::string& strName)
{
    if (!g_pListings)
        return;
    const auto it = g_pListings->find(strDir);
    if (it != g_pListings->end())
        AddEntry(it->second, strName);
}

std::optional<std::string> FindEntryIgnoringCase(const std::string& strDir, const std::string& strName)
{
    std::string strExact = strDir.empty() || strDir.back() == '/' ? strDir + strName : strDir + "/" + strName;
    struct stat st;
    if (lstat(strExact.c_str(), &st) == 0)
        return strName;

    const std::string strListed = strDir.empty() ? "." : strDir;
    CListing listingHere;
    const CListing* pListing = &listingHere;
    if (g_pListings) {
        auto it = g_pListings->find(strListed);
        if (it == g_pListings->end()) {
            if (g_pListings->size() >= kMaxListings)
                g_pListings->clear();
            it = g_pListings->emplace(strListed, ReadListing(strListed)).first;
        }
        pListing = &it->second;
    } else {
        listingHere = ReadListing(strListed);
    }
    const auto found = pListing->find(AsciiLower(strName));
    if (found == pListing->end())
        return std::nullopt;
    return found->second;
}

std::string ResolveEntry(const std::string& strDir, const std::string& strName)
{
    std::string strReal = FindEntryIgnoringCase(strDir, strName).value_or(strName);
    return strDir.empty() || strDir.back() == '/' ? strDir + strReal : strDir + "/" + strReal;
}

} // namespace qd4
