// Message box styles, with the values of the Windows API that the patch
// engine's texts were written against, and the rule by which the message box
// picks an icon when the caller named none.
#pragma once

namespace qd4 {

enum : unsigned {
    MB_OK = 0x00000000u,
    MB_OKCANCEL = 0x00000001u,
    MB_ABORTRETRYIGNORE = 0x00000002u,
    MB_YESNOCANCEL = 0x00000003u,
    MB_YESNO = 0x00000004u,
    MB_RETRYCANCEL = 0x00000005u,
    MB_TYPEMASK = 0x0000000Fu,

    MB_ICONHAND = 0x00000010u,
    MB_ICONERROR = MB_ICONHAND,
    MB_ICONSTOP = MB_ICONHAND,
    MB_ICONQUESTION = 0x00000020u,
    MB_ICONEXCLAMATION = 0x00000030u,
    MB_ICONWARNING = MB_ICONEXCLAMATION,
    MB_ICONASTERISK = 0x00000040u,
    MB_ICONINFORMATION = MB_ICONASTERISK,
    MB_ICONMASK = 0x000000F0u,

    MB_SYSTEMMODAL = 0x00001000u,
};

// The style a message box is really shown with: a box that names no icon and
// whose buttons are OK, OK/Cancel, Yes/No or Yes/No/Cancel gets the
// exclamation icon.
constexpr unsigned EffectiveMessageStyle(unsigned nStyle)
{
    if ((nStyle & MB_ICONMASK) != 0)
        return nStyle;
    switch (nStyle & MB_TYPEMASK) {
    case MB_OK:
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_YESNO:
        return nStyle | MB_ICONEXCLAMATION;
    default:
        return nStyle;
    }
}

enum class MessageIcon { None, Stop, Question, Exclamation, Information };

constexpr MessageIcon MessageIconOf(unsigned nStyle)
{
    switch (EffectiveMessageStyle(nStyle) & MB_ICONMASK) {
    case MB_ICONHAND: return MessageIcon::Stop;
    case MB_ICONQUESTION: return MessageIcon::Question;
    case MB_ICONEXCLAMATION: return MessageIcon::Exclamation;
    case MB_ICONASTERISK: return MessageIcon::Information;
    default: return MessageIcon::None;
    }
}

} // namespace qd4
