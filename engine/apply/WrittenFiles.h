// What the files a patch wrote whole hold, hashed as their bytes went out,
// so that the check before the commit need not read them back.
#pragma once

#include "engine/format/Manifest.h"

#include <map>
#include <string>

namespace qd4 {

// Keyed by the name below the game directory with links resolved, as
// CResolvedName::strRelPath gives it, so that every name that reaches a file
// finds the same entry.
class CWrittenFiles {
public:
    // strRelPath now holds exactly the content that state describes.
    void NoteWritten(const std::string& strRelPath, const CFileState& state) { m_states[strRelPath] = state; }

    // strRelPath is being edited in place: its content must be read to be known.
    void NoteEdited(const std::string& strRelPath) { m_states.erase(strRelPath); }

    // The state strRelPath was last written with, or nullptr when it was not
    // written whole since it was last edited.
    const CFileState* Find(const std::string& strRelPath) const
    {
        const auto it = m_states.find(strRelPath);
        return it == m_states.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, CFileState> m_states;
};

} // namespace qd4
